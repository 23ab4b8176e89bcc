# bash completion for hostlink, in plain bash (no helper package needed).
#
# Device names come from what the last `ls` on the same port showed, kept in a
# small cache file: a TAB press never starts a link, since a completion must
# not block on the device nor take its port from another program.

# Where the serial ports are looked for.
_hostlink_dev=/dev

_hostlink_commands="ls get put cp mv rm mkdir rmdir cd format chkdsk time battery version reset sysfile batch
backup restore verify ports mount"
_hostlink_globals="--port --speed --timeout --trace --json --emulator --emulator-reset --version --help"
_hostlink_mount_options="ro rw allow_other uid= gid= umask= quiet"

# The ports that exist, and the built-in emulator.
_hostlink_ports() {
    local p
    echo emulator
    for p in "$_hostlink_dev"/serial/by-id/* "$_hostlink_dev"/ttyUSB* "$_hostlink_dev"/ttyACM* \
        "$_hostlink_dev"/ttyS*; do
        [[ -e $p ]] && echo "$p"
    done
}

# The options of a command, as its --help lists them.
_hostlink_options_of() {
    case $1 in
        ls) echo "-l --long -h --human-readable -R --recursive --help"; return ;;  # -h: human sizes
        get) echo "-o --output -d --directory -r --recursive -n --no-clobber --stop-on-error --verify" ;;
        put) echo "-r --recursive -n --no-clobber --stop-on-error --verify" ;;
        rm) echo "-r --recursive -f --force --stop-on-error" ;;
        cp) echo "--stop-on-error" ;;
        mv) echo "--stop-on-error" ;;
        mkdir) echo "-p --parents" ;;
        format) echo "--params -y --yes" ;;
        time) echo "--set" ;;
        backup) echo "-n --dry-run --delete -v --verbose --verify --no-verify -c --checksum" ;;
        restore) echo "-n --dry-run --delete -v --verbose --verify --no-verify" ;;
        verify) echo "--content -v --verbose" ;;
        mount) echo "-f --foreground -o" ;;
    esac
    echo "-h --help"
}

# The cache file `ls` left for a port (the same name the program gives it).
_hostlink_cache_file() {
    local key=$1 root
    key=${key//%/%25}
    key=${key//\//%2F}
    if [[ $XDG_CACHE_HOME == /* ]]; then
        root=$XDG_CACHE_HOME
    elif [[ $HOME == /* ]]; then
        root=$HOME/.cache
    else
        return 1
    fi
    echo "$root/hostlink/names/$key"
}

# Adds the cached names of the folder that `cur` is in, matched without
# regard to case as the device matches them; folders end with '/'.
_hostlink_device_names() {
    local file=$1 cur=$2 line rest folder="" case_rule
    [[ -r $file ]] || return 0
    [[ $cur == */* ]] && folder=${cur%/*}/
    case_rule=$(shopt -p nocasematch)
    shopt -s nocasematch
    while IFS= read -r line; do
        [[ $line == "$cur"* ]] || continue
        rest=${line:${#folder}}
        rest=${rest%/}
        [[ -n $rest && $rest != */* ]] && COMPREPLY+=("$line")
    done <"$file"
    eval "$case_rule"
}

_hostlink_local() {
    local IFS=$'\n'
    compopt -o filenames 2>/dev/null
    COMPREPLY+=($(compgen "$1" -- "$2"))
}

_hostlink() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local IFS=$' \t\n'
    COMPREPLY=()

    # --emulator=DIR comes as three words: --emulator, =, DIR.
    if [[ $cur == = || $prev == = ]]; then
        local option=${COMP_WORDS[COMP_CWORD - 1]}
        [[ $cur == = ]] && cur="" || option=${COMP_WORDS[COMP_CWORD - 2]}
        case $option in
            --emulator) _hostlink_local -d "$cur" ;;
            --trace) _hostlink_local -f "$cur" ;;
            --port) COMPREPLY=($(compgen -W "$(_hostlink_ports)" -- "$cur")) ;;
        esac
        return 0
    fi

    case $prev in
        --port)
            COMPREPLY=($(compgen -W "$(_hostlink_ports)" -- "$cur"))
            return 0 ;;
        --speed)
            COMPREPLY=($(compgen -W "38400 19200 9600 4800 2400 1200 600 300" -- "$cur"))
            return 0 ;;
        --timeout|--params)
            return 0 ;;
        --trace)
            _hostlink_local -f "$cur"
            return 0 ;;
    esac

    # The command is the first word that is no option nor an option's value;
    # the port is the one --port, --emulator or HOSTLINK_PORT names.
    local i word command="" port=${HOSTLINK_PORT%%,*} positionals=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ -n $command ]]; then
            [[ $word != -* && ${COMP_WORDS[i - 1]} != -o ]] && ((positionals++))
            continue
        fi
        case $word in
            --port)
                if [[ ${COMP_WORDS[i + 1]} == = ]]; then
                    port=${COMP_WORDS[i + 2]}
                    ((i += 2))
                else
                    port=${COMP_WORDS[i + 1]}
                    ((i++))
                fi ;;
            --emulator|--emulator-reset)
                port=emulator
                if [[ ${COMP_WORDS[i + 1]} == = ]]; then
                    [[ -n ${COMP_WORDS[i + 2]} ]] && port=emulator=${COMP_WORDS[i + 2]}
                    ((i += 2))
                fi ;;
            --speed|--timeout|--trace) ((i++)) ;;
            -*) ;;
            *) command=$word ;;
        esac
    done

    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$_hostlink_globals $_hostlink_commands" -- "$cur"))
        return 0
    fi

    case $command:$prev in
        get:-o|get:--output) _hostlink_local -f "$cur"; return 0 ;;
        get:-d|get:--directory) _hostlink_local -d "$cur"; return 0 ;;
        mount:-o)
            COMPREPLY=($(compgen -W "$_hostlink_mount_options" -- "${cur##*,}"))
            [[ $cur == *,* ]] && COMPREPLY=("${COMPREPLY[@]/#/${cur%,*},}")
            compopt -o nospace 2>/dev/null
            return 0 ;;
        time:--set) COMPREPLY=($(compgen -W "now" -- "$cur")); return 0 ;;
        sysfile:sysfile) COMPREPLY=($(compgen -W "get put" -- "$cur")); return 0 ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_hostlink_options_of "$command")" -- "$cur"))
        return 0
    fi

    local cache=""
    [[ -n $port ]] && cache=$(_hostlink_cache_file "$port")
    case $command in
        ls|get|cp|mv|rm|mkdir|rmdir|cd) _hostlink_device_names "$cache" "$cur" ;;
        put) _hostlink_local -f "$cur"; _hostlink_device_names "$cache" "$cur" ;;
        backup|restore)
            if ((positionals == 0)); then _hostlink_local -d "$cur"; else _hostlink_device_names "$cache" "$cur"; fi ;;
        verify|mount) _hostlink_local -d "$cur" ;;
        batch|sysfile) _hostlink_local -f "$cur" ;;
    esac
    # A folder goes on with its names: no space after its '/'.
    if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == */ ]]; then
        compopt -o nospace 2>/dev/null
    fi
    return 0
}
complete -F _hostlink hostlink
