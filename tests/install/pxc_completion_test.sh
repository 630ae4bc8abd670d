#!/bin/bash
# pxc_completion_test.sh PXC BASH-COMPLETION ZSH-COMPLETION FISH-COMPLETION
#
# The completions offer exactly the commands, the options of each command
# and the fixed choices of each option that pxc --help lists, and file
# names where paths go. bash and fish are driven as a shell does when Tab is
# pressed; zsh's completion, which needs a terminal to run, is parsed and
# searched for every option.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/pxc_facts.sh"
pxc=$(realpath "$1") bash_file=$(realpath "$2") zsh_file=$(realpath "$3") fish_file=$(realpath "$4")

commands=$(pxc_commands "$pxc")
[[ -n $commands ]] || fail "pxc --help lists no commands"

# Paths: a folder and a file to be offered.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/folder"
touch "$work/pw.txt"
cd "$work" || exit 1

# --- bash
source "$bash_file"
expect_bash() {  # LINE WANT...: the offers for LINE are exactly WANT
  local line=$1 got want
  shift
  got=$(bash_complete "$line")
  want=$(sorted_lines "$@")
  [[ $got == "$want" ]] || fail "bash: '$line' offers [${got//$'\n'/ }], wanted [${want//$'\n'/ }]"
}
expect_bash "pxc pa" pack
# shellcheck disable=SC2046  # one word a line
expect_bash "pxc " $commands $(pxc_options "$pxc")
for command in $commands; do
  expect_bash "pxc $command -" $(pxc_options "$pxc" "$command")
  for option in $(pxc_options "$pxc" "$command"); do
    choices=$(pxc_choices "$pxc" "$command" "$option")
    [[ -n $choices ]] && expect_bash "pxc $command $option " $choices
  done
  if [[ $command == help ]]; then
    expect_bash "pxc help " $commands
  else
    expect_bash "pxc $command " folder pw.txt
  fi
done
expect_bash "pxc help un" unpack
expect_bash "pxc pack --password-file p" pw.txt
expect_bash "pxc unpack --password-file " folder pw.txt
expect_bash "pxc pack -o " folder
expect_bash "pxc unpack --destination f" folder
expect_bash "pxc pack --width " 

# --- fish
if ! command -v fish >/dev/null; then
  fail "fish is not installed (scripts/setup installs it)"
else
  fish_complete() {  # LINE: the offers, without descriptions, sorted
    fish --no-config -c "source \$argv[1]; complete -C \$argv[2]" "$fish_file" "$1" |
      cut -f1 | LC_ALL=C sort
  }
  expect_fish() {
    local line=$1 got want
    shift
    got=$(fish_complete "$line")
    want=$(sorted_lines "$@")
    [[ $got == "$want" ]] || fail "fish: '$line' offers [${got//$'\n'/ }], wanted [${want//$'\n'/ }]"
  }
  expect_fish "pxc pa" pack
  for command in $commands; do
    expect_fish "pxc $command --" $(pxc_options "$pxc" "$command" | grep -- '^--')
    for option in $(pxc_options "$pxc" "$command" | grep -- '^--'); do
      choices=$(pxc_choices "$pxc" "$command" "$option")
      [[ -n $choices ]] && expect_fish "pxc $command $option " $choices
    done
  done
  expect_fish "pxc pack --password-file p" pw.txt
  expect_fish "pxc verify f" folder/
  # shellcheck disable=SC2046
  expect_fish "pxc help " $commands
fi

# --- zsh
if ! command -v zsh >/dev/null; then
  fail "zsh is not installed (scripts/setup installs it)"
else
  zsh -n "$zsh_file" || fail "zsh cannot parse $zsh_file"
  for command in $commands; do
    grep -q "'$command:" "$zsh_file" || fail "zsh: the command $command is not offered"
    for option in $(pxc_options "$pxc" "$command" | grep -- '^--'); do
      grep -qE -- "(^|[^a-z-])$option[]}=[]" "$zsh_file" || fail "zsh: $option is not offered"
    done
  done
fi

if ((${failures:-0})); then
  echo "$failures failures" >&2
  exit 1
fi
echo "the completions offer every command, option and choice pxc --help lists"
