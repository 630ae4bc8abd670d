#!/bin/bash
# pxc_manpage_test.sh PXC MANUAL-PAGE
#
# The manual page documents every command of pxc in a section of its own,
# every option of a command in that command's section, every option of pxc
# itself, and every fixed choice of an option: an option added to pxc and
# not to the page fails here. All of it is read from pxc's --help.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/pxc_facts.sh"
pxc=$1
# roff writes a minus as \-; the page is searched as it reads.
text=$(sed 's/\\-/-/g' "$2")

# The lines of the section that starts with .SS NAME, up to the next
# section.
section() {
  awk -v name="$1" '/^\.S[HS] / { on = ($0 == ".SS " name || $0 == ".SS \"" name "\"") ; next }
                    on' <<<"$text"
}

mentions() {  # TEXT OPTION: OPTION as a word of its own
  grep -qE -- "(^|[^A-Za-z0-9-])$2([^A-Za-z0-9-]|$)" <<<"$1"
}

commands=$(pxc_commands "$pxc")
[[ -n $commands ]] || fail "pxc --help lists no commands"
for command in $commands; do
  body=$(section "$command")
  if [[ -z $body ]]; then
    fail "the page has no section .SS $command"
    continue
  fi
  options=$(pxc_options "$pxc" "$command")
  [[ -n $options ]] || fail "pxc $command --help lists no options"
  for option in $options; do
    # --help is the same for every command; it is documented once.
    [[ $option == -h || $option == --help ]] && continue
    mentions "$body" "$option" || fail "the section of $command does not mention $option"
    for choice in $(pxc_choices "$pxc" "$command" "$option"); do
      # Numbered levels are written as a range ("1 to 8").
      [[ $choice =~ ^[0-9]+$ ]] && continue
      mentions "$text" "$choice" || fail "the page does not mention $choice, a value of $option"
    done
  done
done

body=$(section "Options of pxc itself")
for option in $(pxc_options "$pxc"); do
  mentions "$body" "$option" || fail "the options of pxc itself do not mention $option"
done

for heading in SYNOPSIS DESCRIPTION 'EXIT STATUS' ENVIRONMENT EXAMPLES; do
  grep -qE "^\.SH \"?$heading\"?$" <<<"$text" || fail "the page has no $heading section"
done
examples=$(awk '/^\.SH / { on = ($0 == ".SH EXAMPLES"); next } on' <<<"$text")
for command in $commands; do
  grep -qE "(^|[ |])pxc $command( |$)" <<<"$examples" || fail "no example runs pxc $command"
done

if ((${failures:-0})); then
  echo "$failures failures" >&2
  exit 1
fi
echo "the manual page documents every command and option pxc --help lists"
