# Bash completion for vorten: the subcommands, their tables and options, the values the options
# take, the profiles, and the serial devices under /dev/serial/by-id. It needs bash alone: the
# bash-completion package's helpers are used when they are loaded, and not missed when not.

_vorten_devices() {
  local d
  for d in /dev/serial/by-id/* /dev/ttyUSB* /dev/ttyACM* /dev/ttyS[0-3]; do
    [[ -e $d ]] && printf '%s\n' "$d"
  done
}

# The sections of the profiles file.
_vorten_profiles() {
  local file=$HOME/.config/vorten/profiles
  [[ ${XDG_CONFIG_HOME:-} == /* ]] && file=$XDG_CONFIG_HOME/vorten/profiles
  [[ -r $file ]] &&
    sed -n 's/^[[:space:]]*\[[[:space:]]*\([^]#[:space:]]*\)[[:space:]]*\].*/\1/p' "$file"
}

# The options each subcommand takes, as its parser has them ("" for the menus).
_vorten_options() {
  local all="--device -d --com1 --rs485 --echo --timeout -t --delay --log --pcap --output -o
             --zero-based -0 --profile --help -h"
  local set_line="--baud -b --format"
  local values="--type --order"
  case $1 in
    read) echo "$all $set_line --unit -u $values --retries --max-per-request" ;;
    write) echo "$all $set_line --unit -u $values --multiple --verify" ;;
    poll) echo "$all $set_line --unit -u $values --retries --max-per-request --interval -i
                --count -c --once -1" ;;
    scan) echo "$all $set_line --probe" ;;
    detect) echo "$all --unit -u --probe --quick --all --save" ;;
    monitor) echo "--device -d --com1 --baud -b --format --log --timeout -t --output -o
                   --count -c --pcap --profile --help -h" ;;
    gateway) echo "--device -d --baud -b --format --rs485 --echo --timeout -t --retries --log --pcap
                   --listen -l --max-connections --queue --idle-timeout --allow --read-only
                   --help -h" ;;
    profiles) echo "--help -h" ;;
    "") echo "--com1 --com2 --com3 --com4 --format --log --pcap --list --rs485 --echo --help
              --version -h -V" ;;
  esac
}

# Whether an option takes its value from the next word.
_vorten_takes_value() {
  case $1 in
    -d | --device | --com[1-4] | -b | --baud | --format | -u | --unit | -t | --timeout | \
      --delay | --log | --pcap | --type | --order | -o | --output | --retries | \
      --max-per-request | -i | --interval | -c | --count | --probe | --profile | --save | \
      -l | --listen | --max-connections | --queue | --idle-timeout | --allow)
      return 0 ;;
  esac
  return 1
}

_vorten() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null; then
    _init_completion -n = || return
  else
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
    cur=${words[cword]}
    prev=${words[cword - 1]}
    # Plain bash splits --name=value at '=': complete the value of the option before it.
    if [[ $cur == = ]]; then
      cur=""
    elif [[ $prev == = ]] && ((cword >= 2)); then
      prev=${words[cword - 2]}
    fi
  fi

  local subcommands="read write poll scan detect monitor gateway profiles"
  local tables="coils discrete-inputs holding-registers input-registers co di hr ir"

  # --name=value in one word: complete the value.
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
    --profile | --save)
      COMPREPLY=($(compgen -W "$(_vorten_profiles)" -- "$cur"))
      return ;;
    --log | --pcap)
      COMPREPLY=($(compgen -f -- "$cur"))
      return ;;
    -u | --unit | -t | --timeout | --delay | --retries | --max-per-request | -i | --interval | \
      -c | --count | -l | --listen | --max-connections | --queue | --idle-timeout | --allow)
      return ;;
  esac

  # The subcommand, if one was given, and how many words stand after it that are no options.
  local sub="" positional=0 i
  for ((i = 1; i < cword; i++)); do
    if [[ -z $sub ]]; then
      [[ " $subcommands " == *" ${words[i]} "* ]] && sub=${words[i]}
      continue
    fi
    if _vorten_takes_value "${words[i]}"; then
      ((i++))
    elif [[ ${words[i]} != -* ]]; then
      ((positional++))
    fi
  done

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(_vorten_options "$sub")" -- "$cur"))
    return
  fi
  if [[ -z $sub ]]; then
    COMPREPLY=($(compgen -W "$subcommands" -- "$cur"))
    return
  fi
  case $sub in
    read | write | poll)
      ((positional == 0)) && COMPREPLY=($(compgen -W "$tables" -- "$cur")) ;;
  esac
}

complete -F _vorten vorten
