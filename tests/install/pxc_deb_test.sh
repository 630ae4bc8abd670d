#!/bin/bash
# pxc_deb_test.sh BUILD-DIR
#
# scripts/make-deb makes a package of the built tree that holds what a
# Debian user expects where they expect it, owned by root with the usual
# permissions, with dependencies from the binary; the pxc inside it packs a
# small tree with a password and restores it unchanged; lintian (when
# installed) reports no errors.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/pxc_facts.sh"
root=$(cd "$here/../.." && pwd)
build=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! bash "$root/scripts/make-deb" "$build" "$work/out" >"$work/make-deb.log" 2>&1; then
  cat "$work/make-deb.log" >&2
  echo "FAIL: make-deb" >&2
  exit 1
fi
version=$(sed -n 's/^project(pixcrate VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
debs=("$work"/out/pixcrate_"$version"-*_"$(dpkg --print-architecture)".deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || { fail "no single package in ${debs[*]}"; exit 1; }
deb=${debs[0]}
ls "$work/out" | grep -q partial && fail "a .partial file was left beside the package"

# Contents, owners and permissions: "-rwxr-xr-x root/root ... ./usr/bin/pxc".
dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' >"$work/contents"
expect_entry() {  # MODE PATH
  grep -qxF -- "$1 root/root $2" "$work/contents" || fail "the package holds no $1 root/root $2"
}
expect_entry -rwxr-xr-x ./usr/bin/pxc
for file in usr/share/man/man1/pxc.1.gz \
            usr/share/bash-completion/completions/pxc usr/share/zsh/vendor-completions/_pxc \
            usr/share/fish/vendor_completions.d/pxc.fish \
            usr/share/doc/pixcrate/copyright usr/share/doc/pixcrate/changelog.Debian.gz; do
  expect_entry -rw-r--r-- "./$file"
done
for doc in README.md manual.md format.md; do
  grep -qE " \./usr/share/doc/pixcrate/$doc(\.gz)?$" "$work/contents" ||
    fail "the package holds no usr/share/doc/pixcrate/$doc"
done
awk '$2 != "root/root"' "$work/contents" | grep . && fail "entries above are not owned by root"
awk '$1 ~ /^d/ && $1 != "drwxr-xr-x"' "$work/contents" | grep . &&
  fail "folders above are not rwxr-xr-x"

# Control fields.
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libpng16-16 zlib1g libstdc++6; do
  [[ $depends == *"$library "* || $depends == *"$library," || $depends == *"$library" ]] ||
    fail "Depends ($depends) does not name $library"
done
[[ -n $(dpkg-deb -f "$deb" Description) ]] || fail "the package has no description"

# The files themselves.
dpkg-deb -x "$deb" "$work/root"
pxc=$work/root/usr/bin/pxc
readelf -S "$pxc" | grep -qE '\.(debug_info|symtab)( |$)' && fail "usr/bin/pxc is not stripped"
zcat "$work/root/usr/share/doc/pixcrate/changelog.Debian.gz" | head -n 1 |
  grep -qF "pixcrate ($(dpkg-deb -f "$deb" Version))" ||
  fail "changelog.Debian.gz does not start with the package's version"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  "$work/root/usr/share/doc/pixcrate/copyright" || fail "the copyright file is not machine-readable"
# ISA-L is linked in statically: its notice and licence travel in the file.
grep -q '^Files: isa-l/\*$' "$work/root/usr/share/doc/pixcrate/copyright" &&
  grep -q '^License: BSD-3-clause$' "$work/root/usr/share/doc/pixcrate/copyright" ||
  fail "the copyright file lacks ISA-L's paragraph or licence"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$work/root/usr/share/man/man1/pxc.1.gz" 2>&1 >/dev/null)
[[ -z $warnings ]] || fail "the packaged manual page renders with: $warnings"

# A round trip with the packaged pxc: a tree with a subfolder, an empty
# file and a file larger than one step, packed with a password file.
mkdir -p "$work/trip/tree/sub/deeper"
printf 'hello\n' >"$work/trip/tree/a.txt"
: >"$work/trip/tree/sub/empty"
head -c 300000 /dev/urandom >"$work/trip/tree/sub/deeper/noise.bin"
printf 'correct horse\n' >"$work/trip/pw.txt"
if ! pngs=$("$pxc" pack -q -o "$work/trip/out" --password-file "$work/trip/pw.txt" \
                "$work/trip/tree"); then
  fail "the packaged pxc could not pack"
elif ! "$pxc" unpack -q -d "$work/trip/back" --password-file "$work/trip/pw.txt" $pngs >/dev/null; then
  fail "the packaged pxc could not unpack what it packed"
else
  restored=("$work"/trip/back/*/tree)
  diff -r "$work/trip/tree" "${restored[0]}" >&2 || fail "the restored tree differs"
fi

if command -v lintian >/dev/null; then
  # scripts/test runs as root in CI, which lintian would otherwise warn of.
  if ! lintian --allow-root --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1; then
    cat "$work/lintian.log" >&2
    fail "lintian reports errors"
  else
    cat "$work/lintian.log"
  fi
else
  echo "lintian is not installed (scripts/setup installs it); not run"
fi

if ((${failures:-0})); then
  echo "$failures failures" >&2
  exit 1
fi
echo "$(basename "$deb"): contents, control fields, round trip and lintian checked"
