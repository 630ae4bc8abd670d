#!/bin/bash
# pxc_install_test.sh BUILD-DIR
#
# `cmake --install` into a fresh prefix puts every file where Linux tools
# look for it, the manual page renders without a warning, and the installed
# bash completion works.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/pxc_facts.sh"
build=$1

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
if ! cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1; then
  cat "$prefix.log" >&2
  rm -f "$prefix.log"
  echo "FAIL: cmake --install" >&2
  exit 1
fi
rm -f "$prefix.log"

for file in bin/pxc share/man/man1/pxc.1 \
            share/bash-completion/completions/pxc share/zsh/vendor-completions/_pxc \
            share/fish/vendor_completions.d/pxc.fish \
            share/doc/pixcrate/README.md share/doc/pixcrate/manual.md \
            share/doc/pixcrate/format.md share/doc/pixcrate/copyright; do
  [[ -s $prefix/$file ]] || fail "$file is not installed"
done
pxc=$prefix/bin/pxc
[[ -x $pxc ]] || { fail "bin/pxc is not executable"; exit 1; }

# The page carries the version of the program beside it.
version=$("$pxc" --version | sed -n 's/^pxc //p')
[[ -n $version ]] || fail "pxc --version printed no version"
grep -q "^\.TH PXC 1 .*\"pixcrate $version\"" "$prefix/share/man/man1/pxc.1" ||
  fail "the manual page's title line does not name pixcrate $version"

page=$prefix/share/man/man1/pxc.1
found=$(MANPATH=$prefix/share/man man -w pxc 2>&1)
[[ $found == "$page" ]] || fail "man -w pxc with MANPATH=$prefix/share/man found '$found'"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >"$prefix/page.txt")
[[ -z $warnings ]] || fail "man --warnings -l reports: $warnings"
grep -q '^NAME' "$prefix/page.txt" && grep -qE 'pxc +- +store files' "$prefix/page.txt" ||
  fail "the rendered page lacks its NAME section"

source "$prefix/share/bash-completion/completions/pxc"
got=$(bash_complete "pxc pa")
[[ $got == pack ]] || fail "bash completes 'pxc pa' to '$got', not 'pack'"
got=$(bash_complete "pxc pack --shape ")
want=$(pxc_choices "$pxc" pack --shape | LC_ALL=C sort)
[[ -n $want ]] || fail "pxc pack --help names no choices for --shape"
[[ $got == "$want" ]] || fail "bash completes --shape with '$got', pxc accepts '$want'"

if ((${failures:-0})); then
  echo "$failures failures" >&2
  exit 1
fi
echo "installed and checked every file under a temporary prefix"
