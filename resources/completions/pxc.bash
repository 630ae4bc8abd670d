# bash completion for pxc.
#
# Plain bash (complete, compgen, compopt): it works whether or not the
# bash-completion package is there. The commands, options and fixed choices
# mirror src/cli/pxc_main.cpp; the pxc_completion test compares them with
# what pxc --help says.

_pxc_commands="pack unpack list verify analyze export-cxp repair help"

# The options of each command.
_pxc_options() {
  local read_common="--memory-level --password-file --password-stdin -q --quiet -h --help"
  case $1 in
    pack)
      echo "-o --output --shape --width --height --bits --no-alpha --full --seal --recovery --no-checks --name" \
           "--exclude" \
           "--compression --threads --memory-level --password-file --password-stdin" \
           "--ask-password -q --quiet -h --help" ;;
    unpack)
      echo "-d --destination -o --output --keep-damaged --include --no-clobber --keep-newer" \
           "$read_common" ;;
    list) echo "--json $read_common" ;;
    verify) echo "$read_common" ;;
    analyze) echo "--json -q --quiet -h --help" ;;
    export-cxp) echo "-d --destination -q --quiet -h --help" ;;
    repair) echo "-q --quiet -h --help" ;;
    help) echo "-h --help" ;;
  esac
}

# Completes the value of option $1 into COMPREPLY; false when $1 takes none.
_pxc_option_value() {
  local option=$1 cur=$2
  case $option in
    --shape)
      mapfile -t COMPREPLY < <(compgen -W \
        "square near-square fixed-width fixed-height fixed-size" -- "$cur") ;;
    --bits) mapfile -t COMPREPLY < <(compgen -W "8 16" -- "$cur") ;;
    --compression) mapfile -t COMPREPLY < <(compgen -W "auto standard" -- "$cur") ;;
    --memory-level) mapfile -t COMPREPLY < <(compgen -W "1 2 3 4 5 6 7 8 max" -- "$cur") ;;
    --password-file)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
    -o | --output | -d | --destination)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur") ;;
    --width | --height | --threads | --name | --recovery | --exclude | --include) COMPREPLY=() ;;
    *) return 1 ;;
  esac
  return 0
}

_pxc() {
  COMPREPLY=()
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}

  # bash splits "--shape=fi" into "--shape", "=", "fi".
  if [[ $cur == = ]]; then
    _pxc_option_value "$prev" "" && return
  elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
    _pxc_option_value "${COMP_WORDS[COMP_CWORD - 2]}" "$cur" && return
  fi

  # The command is the first word that is not an option or an option's value.
  local command= i word options_ended=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ -z $command ]]; then
      [[ " $_pxc_commands " == *" $word "* ]] && command=$word
    elif [[ $word == -- ]]; then
      options_ended=1
    fi
  done

  if [[ -z $command ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$_pxc_commands -h --help --version" -- "$cur")
    return
  fi
  if ((!options_ended)); then
    _pxc_option_value "$prev" "$cur" && return
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W "$(_pxc_options "$command")" -- "$cur")
      return
    fi
  fi
  # help takes a command; after "--" unpack takes names of entries.
  if [[ $command == help ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$_pxc_commands" -- "$cur")
    return
  fi
  # Every other command takes paths: files and folders to pack, or pngs.
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}

complete -F _pxc pxc
