# bash completion for korvale, korvale-view and korvale-mqtt. Installed under each program's
# name in bash-completion's completions folder, which loads it on the first Tab after that name.

# Every option of the three programs, one per line: PROGRAM OPTION [VALUE]. VALUE is FILE, DIR or
# URL (offered as such), or another word for a value to type (nothing offered); none for a flag.
# The option "-" stands for the arguments that are not options. Add a line here with each new
# option.
_korvale_option_table='
korvale --out FILE
korvale --id-key FILE
korvale --irk-file FILE
korvale --export-irks
korvale-view -h
korvale-view --help
korvale-view -V
korvale-view --version
korvale-view -s
korvale-view --summary
korvale-view --mqtt URL
korvale-view --cafile FILE
korvale-view --config FILE
korvale-view -f SECONDS
korvale-view --for SECONDS
korvale-view -t TOPIC
korvale-view --topic TOPIC
korvale-view --filter TOPIC
korvale-view - FILE
korvale-mqtt -h
korvale-mqtt --help
korvale-mqtt -V
korvale-mqtt --version
korvale-mqtt --broker URL
korvale-mqtt --prefix TOPIC
korvale-mqtt --sensor NAME
korvale-mqtt --client-id ID
korvale-mqtt --config FILE
korvale-mqtt --cafile FILE
korvale-mqtt --cert FILE
korvale-mqtt --key FILE
korvale-mqtt --spool-dir DIR
korvale-mqtt --spool-size SIZE
korvale-mqtt --linger SECONDS
korvale-mqtt --rooms
korvale-mqtt --rooms-file FILE
korvale-mqtt --id-key FILE
korvale-mqtt --irk-file FILE
korvale-mqtt - FILE
'

# COMPREPLY for a value of kind $1 that starts with $2.
_korvale_values() {
  case $1 in
    FILE) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- "$2")) ;;
    DIR) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- "$2")) ;;
    URL) compopt -o nospace 2>/dev/null; COMPREPLY=($(compgen -W 'mqtt:// mqtts://' -- "$2")) ;;
    *) COMPREPLY=() ;;
  esac
}

_korvale() {
  local program=${1##*/} cur=${COMP_WORDS[COMP_CWORD]} prev='' before=''
  ((COMP_CWORD >= 1)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  ((COMP_CWORD >= 2)) && before=${COMP_WORDS[COMP_CWORD - 2]}
  COMPREPLY=()

  local -A value=()
  local options=() positional='' name option kind
  while read -r name option kind; do
    [[ $name == "$program" ]] || continue
    if [[ $option == - ]]; then
      positional=$kind
    else
      options+=("$option")
      value[$option]=$kind
    fi
  done <<<"$_korvale_option_table"

  local i
  for ((i = 1; i < COMP_CWORD; i++)); do
    if [[ ${COMP_WORDS[i]} == -- ]]; then
      [[ -n $positional ]] && _korvale_values "$positional" "$cur"
      return 0
    fi
  done

  # --option=value, as one word or as the three that bash splits it into at the '='.
  if [[ $cur == --*=* ]]; then
    option=${cur%%=*}
    kind=${value[$option]}
    [[ -n $kind ]] && _korvale_values "$kind" "${cur#*=}"
    COMPREPLY=("${COMPREPLY[@]/#/$option=}")
    return 0
  fi
  # (An empty word is no key of the table: bash refuses it as a subscript.)
  if [[ $cur == = ]]; then
    kind=${prev:+${value[$prev]}}
    [[ -n $kind ]] && _korvale_values "$kind" ''
    return 0
  fi
  if [[ $prev == = ]]; then
    kind=${before:+${value[$before]}}
    [[ -n $kind ]] && _korvale_values "$kind" "$cur"
    return 0
  fi
  kind=${prev:+${value[$prev]}}
  if [[ -n $kind ]]; then
    _korvale_values "$kind" "$cur"
    return 0
  fi
  if [[ $cur == -* || -z $positional ]]; then
    COMPREPLY=($(compgen -W "${options[*]}" -- "$cur"))
    return 0
  fi
  _korvale_values "$positional" "$cur"
}

complete -F _korvale korvale korvale-view korvale-mqtt
