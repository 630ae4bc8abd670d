#!/bin/bash
# bench/compare.sh [SIZE]
#
# Builds pxc_bench in an optimised tree of its own, runs it (1 GiB per input
# unless SIZE says otherwise, for example 256M) and holds the figures against
# the targets: pack at most 1.1 times a plain libpng encode, unpack at most
# 1.1 times a plain decode, and every pxc phase below 64 MiB of peak memory.
# Exits 1 when a target is missed. Run it on a quiet machine: the phases
# are timed by the clock on the wall.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build/bench
size=${1:-${PXC_BENCH_SIZE:-1G}}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPIXCRATE_BENCH=ON -DPIXCRATE_TESTS=OFF >"$build.log" 2>&1 ||
  { tail -n 40 "$build.log" >&2; exit 1; }
ninja -C "$build" -j2 pxc_bench >>"$build.log" 2>&1 ||
  { tail -n 40 "$build.log" >&2; exit 1; }

out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bench/pxc_bench" "$size" | tee "$out"

awk '
  function check(what, ok) { printf "%-52s %s\n", what, ok ? "met" : "MISSED"; if (!ok) missed = 1 }
  $2 == "pxc" || $2 == "libpng" {
    kind = $1; phase = $2 " " $3; seconds[kind, phase] = $4; peak[kind, phase] = $8
  }
  END {
    print ""
    for (k in kinds) {}
    split("random compressible", list, " ")
    for (i = 1; i <= 2; i++) {
      k = list[i]
      if (!((k, "pxc pack") in seconds)) continue
      check(k ": pack <= 1.1 x plain encode", seconds[k, "pxc pack"] <= 1.1 * seconds[k, "libpng encode"])
      check(k ": unpack <= 1.1 x plain decode", seconds[k, "pxc unpack"] <= 1.1 * seconds[k, "libpng decode"])
      check(k ": pack peak memory < 64 MiB", peak[k, "pxc pack"] < 64)
      check(k ": unpack peak memory < 64 MiB", peak[k, "pxc unpack"] < 64)
    }
    exit missed
  }' "$out"
