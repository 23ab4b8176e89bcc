# bash completion for hostlink
_hostlink() {
    local cur prev words cword
    _init_completion || return

    local commands="ls get put cp mv rm mkdir rmdir cd format chkdsk time battery version reset sysfile batch
        backup restore verify ports mount"
    local global="--port --speed --timeout --trace --json --emulator --version --help"

    case $prev in
        --port)
            local ports=(/dev/serial/by-id/* /dev/ttyUSB* /dev/ttyACM* /dev/ttyS*)
            COMPREPLY=($(compgen -W "emulator ${ports[*]}" -- "$cur"))
            return ;;
        --speed)
            COMPREPLY=($(compgen -W "38400 19200 9600 4800 2400 1200 600 300" -- "$cur"))
            return ;;
        --timeout)
            return ;;
        --trace|-o|--output|-d|--directory)
            _filedir
            return ;;
    esac

    # The command is the first word that is no option nor an option's value.
    local i command=""
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --port|--speed|--timeout|--trace) ((i++)) ;;
            -*) ;;
            *) command=${words[i]}; break ;;
        esac
    done

    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$global $commands" -- "$cur"))
        return
    fi

    local options=""
    case $command in
        ls) options="-l --long -h --human-readable -R --recursive" ;;
        get) options="-r --recursive -n --no-clobber --stop-on-error --verify -o --output -d --directory" ;;
        put) options="-r --recursive -n --no-clobber --stop-on-error --verify" ;;
        rm) options="-r --recursive -f --force --stop-on-error" ;;
        cp|mv) options="--stop-on-error" ;;
        mkdir) options="-p --parents" ;;
        format) options="--params --yes -y" ;;
        time) options="--set" ;;
        backup) options="-n --dry-run --delete -v --verbose -c --checksum --verify --no-verify" ;;
        restore) options="-n --dry-run --delete -v --verbose --verify --no-verify" ;;
        verify) options="--content -v --verbose" ;;
        mount) options="-f --foreground" ;;
    esac
    if [[ $command == sysfile && $prev == sysfile ]]; then
        COMPREPLY=($(compgen -W "get put" -- "$cur"))
        return
    fi
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options --help" -- "$cur"))
        return
    fi
    # Local names where the command takes them; device names are the device's.
    case $command in
        put|batch|backup|restore|verify|mount|sysfile) _filedir ;;
    esac
}
complete -F _hostlink hostlink
