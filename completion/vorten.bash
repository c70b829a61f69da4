# Bash completion for vorten: the subcommands, their tables and options, the values the options
# take, and the serial devices under /dev/serial/by-id.

_vorten_devices() {
  local d
  for d in /dev/serial/by-id/* /dev/ttyUSB* /dev/ttyACM* /dev/ttyS[0-3]; do
    [[ -e $d ]] && printf '%s\n' "$d"
  done
}

_vorten() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null; then
    _init_completion -n = || return
  else
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  fi

  local subcommands="read write poll scan detect monitor"
  local tables="coils discrete-inputs holding-registers input-registers co di hr ir"
  local line_opts="--device --com1 --baud --format --unit --timeout --delay --log --pcap --type --order
                   --output --zero-based --help"
  local monitor_opts="--device --com1 --baud --format --log --timeout --output --pcap --count
                      --help"
  local menu_opts="--com1 --com2 --com3 --com4 --format --log --rs485 --echo --list --help
                   --version"

  # --name=value: complete the value.
  if [[ $cur == --*=* ]]; then
    prev=${cur%%=*}
    cur=${cur#*=}
  fi

  case $prev in
    -d | --device | --com[1-4])
      COMPREPLY=($(compgen -W "$(_vorten_devices)" -- "$cur"))
      [[ $cur == t* || $cur == r* || $cur == w* ]] &&
        COMPREPLY+=($(compgen -W "tcp:// rfc2217:// wire:" -- "$cur"))
      compopt -o nospace 2>/dev/null
      return ;;
    -b | --baud)
      COMPREPLY=($(compgen -W "1200 2400 4800 9600 19200 38400 57600 115200" -- "$cur"))
      return ;;
    --format)
      COMPREPLY=($(compgen -W "7N2 7E1 7O1 8N1 8E1 8O1 8N2" -- "$cur"))
      return ;;
    --type)
      COMPREPLY=($(compgen -W "uint16 int16 hex int32 uint32 float32 string bits" -- "$cur"))
      return ;;
    --order)
      COMPREPLY=($(compgen -W "ABCD CDAB BADC DCBA" -- "$cur"))
      return ;;
    --probe)
      COMPREPLY=($(compgen -W "holding-registers: input-registers: coils: discrete-inputs:
                                hr: ir: co: di:" -- "$cur"))
      compopt -o nospace 2>/dev/null
      return ;;
    -o | --output)
      COMPREPLY=($(compgen -W "text csv json" -- "$cur"))
      return ;;
    --log | --pcap)
      COMPREPLY=($(compgen -f -- "$cur"))
      return ;;
    -u | --unit | -t | --timeout | --delay | --retries | --max-per-request | -i | --interval | \
      -c | --count)
      return ;;
  esac

  # The subcommand, if one was given, and how many words stand after it that are no options.
  local sub="" positional=0 i
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      read | write | poll | scan | detect | monitor)
        if [[ -z $sub ]]; then sub=${words[i]}; continue; fi ;;
    esac
    if [[ -n $sub ]]; then
      case ${words[i]} in
        -d | --device | --com1 | -b | --baud | --format | -u | --unit | -t | --timeout | \
          --delay | --log | --type | --order | -o | --output | --retries | --max-per-request | \
          -i | --interval | -c | --count | --probe | --pcap)
          ((i++)) ;;
        -*) ;;
        *) ((positional++)) ;;
      esac
    fi
  done

  if [[ -z $sub ]]; then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "$menu_opts" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$subcommands" -- "$cur"))
    fi
    return
  fi

  local probe_opts="--device --com1 --timeout --delay --probe --zero-based --log --output --help"
  if [[ $sub == scan || $sub == detect ]]; then
    if [[ $cur == -* ]]; then
      local own="--baud --format"
      [[ $sub == detect ]] && own="--unit --quick --all"
      COMPREPLY=($(compgen -W "$probe_opts $own" -- "$cur"))
    fi
    return
  fi

  if [[ $cur == -* ]]; then
    local own=""
    case $sub in
      read) own="--retries --max-per-request" ;;
      write) own="--multiple" ;;
      poll) own="--retries --max-per-request --interval --count" ;;
      monitor) COMPREPLY=($(compgen -W "$monitor_opts" -- "$cur")); return ;;
    esac
    COMPREPLY=($(compgen -W "$line_opts $own" -- "$cur"))
    return
  fi
  if ((positional == 0)) && [[ $sub != monitor ]]; then
    COMPREPLY=($(compgen -W "$tables" -- "$cur"))
  fi
}

complete -F _vorten vorten
