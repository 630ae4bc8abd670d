# Sourced by the install, manual page and completion tests: what pxc's own
# --help says about its commands and options, and a driver for the bash
# completion. Nothing here knows pxc's options; they all come from the help.

fail() { printf 'FAIL: %s\n' "$*" >&2; failures=$((${failures:-0} + 1)); }

# The commands, one a line.
pxc_commands() {
  "$1" --help | awk '/^Subcommands:/ { on = 1; next } /^[^ ]/ { on = 0 }
                     on && /^  [a-z]/ { print $1 }'
}

# The option lines of `pxc [COMMAND] --help`, without their descriptions:
# "-o,--output TEXT", "--shape square|near-square|...".
pxc_option_lines() {
  local pxc=$1
  shift
  "$pxc" "$@" --help | awk '/^Options:/ { on = 1; next } /^[^ ]/ { on = 0 }
                           on && /^  -/ { print $1, $2 }'
}

# Every option name (short and long) of `pxc [COMMAND]`, one a line.
pxc_options() {
  pxc_option_lines "$@" | awk '{ n = split($1, names, ","); for (i = 1; i <= n; i++) print names[i] }'
}

# The fixed choices of OPTION of COMMAND, one a line, or nothing: from the
# help's "auto|standard", "1..8|max" or "INT:{8,16}".
pxc_choices() {
  local pxc=$1 command=$2 option=$3 names text choice
  while read -r names text; do
    [[ ,$names, == *,"$option",* ]] || continue
    if [[ $text =~ ^[A-Z]+:\{(.*)\}$ ]]; then
      tr ',' '\n' <<<"${BASH_REMATCH[1]}"
    elif [[ $text == *'|'* ]]; then
      for choice in ${text//|/ }; do
        if [[ $choice =~ ^([0-9]+)\.\.([0-9]+)$ ]]; then
          seq "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
        elif [[ $choice =~ ^[A-Z] ]]; then
          # A placeholder ("N|P%" is a count or a percentage), not a value.
          continue
        else
          printf '%s\n' "$choice"
        fi
      done
    fi
  done < <(pxc_option_lines "$pxc" "$command")
}

# What the bash completion function offers for a command line whose last
# word is being typed, one a line, sorted. Run after sourcing the
# completion file.
bash_complete() {
  local line=$1
  local -a COMP_WORDS
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *' ' ]] && COMP_WORDS+=("")
  local COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$line COMP_POINT=${#line}
  COMPREPLY=()
  local function
  function=$(complete -p pxc | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
  [[ -n $function ]] || { echo "no completion function for pxc" >&2; return 1; }
  "$function" pxc "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
  return 0
}

# Sorted, one a line.
sorted_lines() { printf '%s\n' "$@" | LC_ALL=C sort; }
