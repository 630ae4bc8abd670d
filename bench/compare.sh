#!/bin/bash
# bench/compare.sh [SIZE]
#
# Builds pxc_bench in an optimised tree of its own, runs it (256 MiB per
# input unless SIZE says otherwise, for example 64M) and holds the figures
# against the targets of the auto encoding, as ratios against the plain
# libpng default encode of the same bytes in the same run:
#   random:   pack within 1.15 times the time libpng takes to write the same
#             bytes as stored blocks with no row filter (the practical
#             limit), output <= 1.01 times the input
#   ordinary: pack >= 12 times faster, output <= 1.03 times what auto wrote
#             before ISA-L (zlib level 1 in blocks, kept in bench/ for this)
#   mixed:    pack >= 8 times faster, output <= standard's
#   unpack of auto >= 2 (ordinary) and 2.2 (random) times faster than
#   unpack of standard; every pxc phase below 64 MiB of peak memory.
# Then the cost of recovery pngs (pxc_bench --recovery, ordinary files in ten
# pngs, runs alternating): pack with one recovery png (10%) <= 1.3 times
# the pack without, and an unpack that rebuilds one png of ten <= 1.5 times
# the unpack of the whole set. PXC_BENCH_ONLY=recovery runs only that part.
# Then sealed packages (pxc_bench --sealed): pack and unpack of every input
# with auto compression at most 1.2 times the plain package's wall time,
# plain and sealed runs alternating. PXC_BENCH_ONLY=sealed runs it alone.
# Last, checks (pxc_bench --checks): pack with its checks png and unpack
# against it at most 1.03 times the same without, median of 11, runs
# alternating. PXC_BENCH_ONLY=checks runs it alone.
# Prints the load before and after each input. Exits 1 when a target is
# missed. The phases are timed by the clock on the wall: run it on a quiet
# machine.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build/bench
size=${1:-${PXC_BENCH_SIZE:-256M}}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPIXCRATE_BENCH=ON -DPIXCRATE_TESTS=OFF >"$build.log" 2>&1 ||
  { tail -n 40 "$build.log" >&2; exit 1; }
ninja -C "$build" -j2 pxc_bench >>"$build.log" 2>&1 ||
  { tail -n 40 "$build.log" >&2; exit 1; }

out=$(mktemp)
sealed_out=$(mktemp)
recovery_out=$(mktemp)
trap 'rm -f "$out" "$sealed_out" "$recovery_out"' EXIT

# Sealed against plain: the ratio column of every row.
sealed_check() {
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
  "$build/bench/pxc_bench" --sealed "$size" | tee "$sealed_out"
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  awk -F'|' '
    function trim(s) { gsub(/^ +| +$/, "", s); return s }
    NF >= 9 && trim($2) != "input" && $2 !~ /---/ {
      ok = trim($6) + 0 <= 1.2
      printf "%-60s %s\n", trim($2) ": sealed " trim($3) " <= 1.2 x plain", ok ? "met" : "MISSED"
      if (!ok) missed = 1
    }
    END { exit missed }' "$sealed_out"
}
# Checks against none: the ratio column of every row.
checks_out=$(mktemp)
trap 'rm -f "$out" "$sealed_out" "$recovery_out" "$checks_out"' EXIT
checks_check() {
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
  "$build/bench/pxc_bench" --checks "$size" | tee "$checks_out"
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  awk -F'|' '
    function trim(s) { gsub(/^ +| +$/, "", s); return s }
    NF >= 9 && trim($2) != "input" && $2 !~ /---/ {
      ok = trim($6) + 0 <= 1.03
      printf "%-60s %s\n", trim($2) ": " trim($3) " with checks <= 1.03 x without", ok ? "met" : "MISSED"
      if (!ok) missed = 1
    }
    END { exit missed }' "$checks_out"
}
if [[ ${PXC_BENCH_ONLY:-} == sealed ]]; then
  sealed_check
  exit
fi
if [[ ${PXC_BENCH_ONLY:-} == checks ]]; then
  checks_check
  exit
fi

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/pxc_bench" --recovery "$size" | tee "$recovery_out"
recovery_missed=0
awk '/^recovery pack ratio:/ { if ($4 > 1.3) bad = 1; printf "%-60s %s\n", "pack with 10% recovery <= 1.3 x pack", bad ? "MISSED" : "met" }
     /^rebuilding unpack ratio:/ { if ($4 > 1.5) bad2 = 1; printf "%-60s %s\n", "unpack rebuilding 1 of 10 <= 1.5 x unpack", bad2 ? "MISSED" : "met" }
     END { exit bad || bad2 }' "$recovery_out" || recovery_missed=1
if [[ ${PXC_BENCH_ONLY:-} == recovery ]]; then exit $recovery_missed; fi
"$build/bench/pxc_bench" "$size" | tee "$out"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

awk -F'|' '
  function trim(s) { gsub(/^ +| +$/, "", s); return s }
  function check(what, ok) { printf "%-60s %s\n", what, ok ? "met" : "MISSED"; if (!ok) missed = 1 }
  NF >= 9 && trim($2) != "input" && $2 !~ /---/ {
    k = trim($2); p = trim($3)
    wall[k, p] = trim($4) + 0; speed[k, p] = trim($7) + 0; size[k, p] = trim($8) + 0
    peak[k, p] = trim($9) + 0
  }
  END {
    print ""
    a = "pxc pack auto"; s = "pxc pack standard"
    check("random: auto pack <= 1.15 x libpng writing stored blocks",
          wall["random", a] <= 1.15 * wall["random", "libpng encode, stored"])
    check("random: auto output <= 1.01 x the input", size["random", a] <= 1.01)
    check("ordinary: auto pack >= 12 x the plain default encode", speed["ordinary", a] >= 12)
    check("ordinary: auto output <= 1.03 x auto before ISA-L",
          size["ordinary", a] <= 1.03 * size["ordinary", "auto before ISA-L"])
    check("mixed: auto pack >= 8 x the plain default encode", speed["mixed", a] >= 8)
    check("mixed: auto output <= standard", size["mixed", a] <= size["mixed", s])
    check("ordinary: auto unpack >= 2 x faster than standard",
          wall["ordinary", "pxc unpack standard"] >= 2 * wall["ordinary", "pxc unpack auto"])
    check("random: auto unpack >= 2.2 x faster than standard",
          wall["random", "pxc unpack standard"] >= 2.2 * wall["random", "pxc unpack auto"])
    for (key in peak) {
      split(key, part, SUBSEP)
      if (part[2] ~ /^pxc/ && peak[key] >= 64) check(part[1] ": " part[2] " peak < 64 MiB", 0)
    }
    exit missed
  }' "$out" || main_missed=1
sealed_check || main_missed=1
checks_check || main_missed=1
exit $((recovery_missed || ${main_missed:-0}))
