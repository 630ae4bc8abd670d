#!/bin/bash
# Packages made by the desktop program restore with pxc on this machine,
# and the other way round, tree for tree: names, contents and times.
#
#   desktop_pxc_compat.sh WINE_RUN DRIVER_EXE PXC
set -euo pipefail
wine_run=$1 driver=$2 pxc=$3
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
fail() { echo "desktop_pxc_compat: $*" >&2; exit 1; }

# A path of this machine as Wine sees it.
windows() { printf 'Z:%s' "${1//\//\\}"; }

make_tree() {
  local t=$1
  mkdir -p "$t/sub/deeper" "$t/empty folder"
  printf 'hello\n' >"$t/a.txt"
  : >"$t/empty.bin"
  head -c 200000 /dev/urandom >"$t/sub/random.bin"
  seq 1 20000 >"$t/sub/deeper/写真 list.txt"
  local n=0
  while IFS= read -r -d '' f; do
    n=$((n + 1))
    touch -m -d "2021-03-0$((n % 9 + 1)) 10:1$((n % 10)):00" "$f"
  done < <(find "$t" -type f -print0)
}

# Relative path, size, modification time and checksum of every file, and
# every folder, in a stable order.
listing() {
  (cd "$1" && find . -mindepth 1 -printf '%y %P %s %TY-%Tm-%Td %TH:%TM:%.2TS\n' | grep -v '^d' | sort
   cd "$1" && find . -mindepth 1 -type d -printf 'folder %P\n' | sort
   cd "$1" && find . -type f -exec md5sum {} + | sort -k 2)
}

same_tree() {
  diff <(listing "$1") <(listing "$2") || fail "$3: the restored tree differs from the packed one"
}

password_file() {
  # The first line of a UTF-16LE text file with a byte order mark.
  printf '\xff\xfe' >"$2"
  printf '%s\r\n' "$1" | iconv -f UTF-8 -t UTF-16LE >>"$2"
}

pw='ぱす word'
password_file "$pw" "$work/pw.txt"

# Desktop packs, pxc restores.
mkdir -p "$work/desktop"
make_tree "$work/desktop/tree"
(cd "$work" && bash "$wine_run" "$driver" pack "$pw" "$(windows "$work/desktop/tree")") ||
  fail "the desktop pack did not go as expected"
mapfile -t pngs < <(find "$work/desktop" -name '*.png' | sort)
((${#pngs[@]} > 0)) || fail "the desktop made no png"
"$pxc" unpack --quiet --password-file "$work/pw.txt" -d "$work/by-pxc" "${pngs[@]}" ||
  fail "pxc could not restore the desktop's package"
same_tree "$work/desktop/tree" "$(find "$work/by-pxc" -mindepth 1 -maxdepth 1 -type d)/tree" \
  "desktop -> pxc"

# pxc packs (its own default compression), the desktop restores.
mkdir -p "$work/pxc"
make_tree "$work/pxc/tree"
"$pxc" pack --quiet --password-file "$work/pw.txt" --shape fixed-size --width 200 --height 100 \
  "$work/pxc/tree" || fail "pxc could not pack"
mapfile -t pngs < <(find "$work/pxc" -name '*.png' | sort)
((${#pngs[@]} > 1)) || fail "pxc should have made several pngs"
wpngs=()
for p in "${pngs[@]}"; do wpngs+=("$(windows "$p")"); done
(cd "$work" && bash "$wine_run" "$driver" restore "$pw" "${wpngs[@]}") ||
  fail "the desktop restore did not go as expected"
package=$(dirname "${pngs[0]}")
same_tree "$work/pxc/tree" "$package/$(basename "$package")/tree" "pxc -> desktop"
echo "desktop_pxc_compat: both ways restore the identical tree"
