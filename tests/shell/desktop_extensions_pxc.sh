#!/bin/bash
# The package extensions of the desktop program, driving the real
# pixcrate.exe under Wine from outside, against the native pxc:
#  - a pack with recovery pngs and a sealed pack, both made from the
#    desktop (pixcrate.ini), restore identical with pxc;
#  - a sealed pack whose two password entries differ is refused and writes
#    nothing;
#  - a damaged set with its recovery pngs restores whole from the desktop,
#    which then repairs it, and pxc restores the repaired pngs without any
#    recovery png;
#  - a password text file in UTF-8, with and without its mark, opens a
#    package in the desktop's prompt;
#  - after every run options.txt still has the format it always had, read
#    back field by field, and no seal password is in any settings file.
#
#   desktop_extensions_pxc.sh WINE_RUN DRIVER_EXE PIXCRATE_EXE PXC
set -euo pipefail
wine_run=$1 driver=$2 exe=$3 pxc=$4
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
fail() { echo "desktop_extensions_pxc: $*" >&2; exit 1; }

windows() { printf 'Z:%s' "${1//\//\\}"; }
program=$work/program
mkdir -p "$program"
cp "$exe" "$program/pixcrate.exe"

# Runs the program with the quoted paths given, answering the steps.
drive() {
  local args="" path
  while [[ $1 != -- ]]; do
    path=$(windows "$1")
    args+="\"$path\" "
    shift
  done
  shift
  (cd "$work" && bash "$wine_run" "$driver" "$(windows "$program/pixcrate.exe")" \
    "$(windows "$work")" "$args" "$@")
}

options() { printf '%s' "$1" | iconv -f UTF-8 -t UTF-16LE >"$program/options.txt"; }
ini() { printf '[package]\r\nrecovery=%s\r\nseal=%s\r\nchecks=%s\r\n' "$1" "$2" "$3" >"$program/pixcrate.ini"; }

# options.txt read back field by field: UTF-16LE without a mark, ten
# fields each ended by "/", then the remembered password.
check_options() {
  local file=$program/options.txt expected=$1
  local size
  size=$(stat -c %s "$file")
  ((size % 2 == 0)) || fail "options.txt has an odd size"
  [[ $(head -c 2 "$file" | od -An -tx1 | tr -d ' ') != fffe ]] || fail "options.txt has a byte order mark"
  local text
  text=$(iconv -f UTF-16LE -t UTF-8 "$file")
  local -a got want
  IFS=/ read -r -a got <<<"${text}/"
  IFS=/ read -r -a want <<<"${expected}/"
  local names=(mode view language level shape alpha "16 bit" full width height password)
  for i in "${!names[@]}"; do
    [[ ${got[$i]-} == "${want[$i]-}" ]] ||
      fail "options.txt field ${names[$i]}: '${got[$i]-}', expected '${want[$i]-}' (file: $text)"
  done
  [[ $text == "$expected" ]] || fail "options.txt holds '$text', expected '$expected'"
}

make_tree() {
  local t=$1
  mkdir -p "$t/sub/deeper" "$t/empty folder"
  printf 'hello\n' >"$t/a.txt"
  head -c 60000 /dev/urandom >"$t/sub/random.bin"
  seq 1 8000 >"$t/sub/deeper/写真 list.txt"
  touch -m -d '2021-03-04 10:11:12' "$t/a.txt" "$t/sub/random.bin" "$t/sub/deeper/写真 list.txt"
}

listing() {
  (cd "$1" && find . -mindepth 1 -printf '%y %P %s %TY-%Tm-%Td %TH:%TM:%.2TS\n' | grep -v '^d' | sort
   cd "$1" && find . -mindepth 1 -type d -printf 'folder %P\n' | sort
   cd "$1" && find . -type f -exec md5sum {} + | sort -k 2)
}
same_tree() { diff <(listing "$1") <(listing "$2") >&2 || fail "$3: the restored tree differs"; }

# The package folder a pack made in $1 (the only folder besides the tree).
package_of() { find "$1" -mindepth 1 -maxdepth 1 -type d ! -name tree; }

base=P/C/E/4/F/1/1/0/64/64/

# 1. Recovery pngs from the desktop; pxc restores them.
mkdir -p "$work/rec"
make_tree "$work/rec/tree"
options "$base"
ini 2 0 1
drive "$work/rec/tree" -- 'edit|Please set password (optional)|1007=' \
  'edit|Enter png name (optional)|1022=rec' || fail "the desktop pack with recovery pngs"
check_options "$base"
rec=$(package_of "$work/rec")
mapfile -t recovery < <(find "$rec" -name 'rec_r*.png' | sort)
((${#recovery[@]} == 2)) || fail "expected 2 recovery pngs, found ${#recovery[@]}"
[[ -f $(find "$rec" -name '*_checks.png' | head -1) ]] || fail "no checks png"
"$pxc" unpack --quiet -d "$work/rec-pxc" "$rec"/*.png || fail "pxc could not restore the recovery pack"
same_tree "$work/rec/tree" "$(find "$work/rec-pxc" -mindepth 1 -maxdepth 1 -type d)/tree" \
  "recovery pack -> pxc"

# 2. A sealed pack from the desktop; the seal password is asked twice and
# stored nowhere; the remembered password stays as it was.
mkdir -p "$work/sealed"
make_tree "$work/sealed/tree"
seal='封 seal パス'
options "${base}remembered"
ini 0 1 1
drive "$work/sealed/tree" -- "edit|Seal password|1007=$seal|1044=$seal" \
  'edit|Enter png name (optional)|1022=sealed' || fail "the desktop sealed pack"
check_options "${base}remembered"
for f in "$program/options.txt" "$program/pixcrate.ini"; do
  ! grep -q "$seal" "$f" || fail "$f holds the seal password"
  ! iconv -f UTF-16LE -t UTF-8 "$f" 2>/dev/null | grep -q "$seal" || fail "$f holds the seal password"
done
printf '%s\n' "$seal" >"$work/seal.txt"
"$pxc" unpack --quiet --password-file "$work/seal.txt" -d "$work/sealed-pxc" \
  "$(package_of "$work/sealed")"/*.png || fail "pxc could not restore the sealed pack"
same_tree "$work/sealed/tree" "$(find "$work/sealed-pxc" -mindepth 1 -maxdepth 1 -type d)/tree" \
  "sealed pack -> pxc"

# 3. Two different seal password entries: refused, nothing written.
mkdir -p "$work/mismatch"
make_tree "$work/mismatch/tree"
drive "$work/mismatch/tree" -- 'edit|Seal password|1007=one|1044=two' \
  'box|Error|differ' || fail "the mismatched seal passwords"
[[ -z $(package_of "$work/mismatch") ]] || fail "a refused sealed pack wrote something"
check_options "${base}remembered"

# 4. A damaged set (one png lost, one cut short) restores whole from the
# desktop with its recovery pngs, is repaired, and pxc then restores the
# repaired pngs without any recovery png.
mapfile -t pieces < <(find "$rec" -maxdepth 1 -name 'rec_[0-9]*.png' | sort)
((${#pieces[@]} >= 3)) || fail "the recovery pack has too few pngs"
rm "${pieces[0]}"
head -c 500 "${pieces[1]}" >"$work/cut.png" && mv "$work/cut.png" "${pieces[1]}"
restore=F/C/E/4/F/1/1/0/64/64/
options "$restore"
mapfile -t given < <(find "$rec" -maxdepth 1 -name '*.png' | sort)
drive "${given[@]}" -- 'box|Notice|was rebuilt from the recovery pngs' \
  'yes|Repair|Write these pngs back' 'box|Notice|Written: ' || fail "the desktop restore and repair"
check_options "$restore"
same_tree "$work/rec/tree" "$rec/$(basename "$rec")/tree" "damaged set -> desktop"
[[ -f ${pieces[0]} && -f ${pieces[1]} && -f ${pieces[1]}.damaged ]] ||
  fail "the repair did not write the pngs back or keep the damaged one aside"
"$pxc" unpack --quiet -d "$work/repaired-pxc" "$rec"/rec_[0-9]*.png "$rec"/*_checks.png ||
  fail "pxc could not restore the repaired pngs"
same_tree "$work/rec/tree" "$(find "$work/repaired-pxc" -mindepth 1 -maxdepth 1 -type d)/tree" \
  "repaired set without recovery pngs -> pxc"

# 5. A password text file in UTF-8, with and without its mark, read in the
# desktop's package password prompt.
pw='ぱす word'
printf '%s\n' "$pw" >"$work/pw.txt"
mkdir -p "$work/pwpack"
make_tree "$work/pwpack/tree"
"$pxc" pack --quiet --password-file "$work/pw.txt" "$work/pwpack/tree" || fail "pxc could not pack"
pwpack=$(package_of "$work/pwpack")
id=$(basename "$pwpack")
for mark in yes no; do
  if [[ $mark == yes ]]; then printf '\xef\xbb\xbf%s\r\nsecond line\r\n' "$pw" >"$work/pw-$mark.txt"
  else printf '%s\nsecond line\n' "$pw" >"$work/pw-$mark.txt"; fi
  rm -rf "${pwpack:?}/$id"
  drive "$pwpack"/*.png -- 'press|This package needs password.|1033' \
    "file|Open password text file for package #$id|$(windows "$work/pw-$mark.txt")" ||
    fail "the UTF-8 password file ($mark mark)"
  same_tree "$work/pwpack/tree" "$pwpack/$id/tree" "UTF-8 password file ($mark mark)"
  check_options "$restore"
done
echo "desktop_extensions_pxc: recovery, sealed, refused, repaired and UTF-8 password runs all as expected"
