# bash completion for tunnel                              -*- shell-script -*-
#
# Completes the subcommands, each subcommand's flags, the modes and flags of
# `tunnel install`, the names of installed units for `tunnel uninstall`, and
# file names after --config. Works with or without the bash-completion package.

# Where `tunnel install` writes its units (tunnel-<name>.service).
: "${_tunnel_unit_dir:=/etc/systemd/system}"

_tunnel_commands="login whoami dashboard http tcp ssh run install uninstall status list doctor version help"

# The flags of a subcommand's flag set, as `tunnel <subcommand> --help` lists them.
_tunnel_flags() {
    case $1 in
        login) echo "--token --server --apex --client-id --insecure --help" ;;
        dashboard) echo "--no-open --help" ;;
        http) echo "--hostname --help" ;;
        tcp) echo "--port --help" ;;
        ssh) echo "--port --local --help" ;;
        run | --config | -config) echo "--config --server --shared-secret --dev --help" ;;
    esac
}

# Whether a flag (with one dash or two) takes its value from the next word.
_tunnel_takes_value() {
    case ${1#-} in
        -token | -server | -apex | -client-id | -hostname | -port | -local | -config | -shared-secret) return 0 ;;
        token | server | apex | client-id | hostname | port | local | config | shared-secret) return 0 ;;
    esac
    return 1
}

_tunnel_files() {
    if declare -F _filedir >/dev/null; then
        _filedir
        return
    fi
    compopt -o filenames 2>/dev/null
    local IFS=$'\n'
    COMPREPLY=($(compgen -f -- "$cur"))
}

_tunnel_units() {
    local f name names=()
    for f in "$_tunnel_unit_dir"/tunnel-*.service; do
        [[ -e $f ]] || continue
        name=${f##*/tunnel-}
        names+=("${name%.service}")
    done
    local IFS=$'\n'
    COMPREPLY=($(compgen -W "${names[*]}" -- "$cur"))
}

_tunnel() {
    local cur=${COMP_WORDS[COMP_CWORD]} cword=$COMP_CWORD
    local -a words=("${COMP_WORDS[@]:0:COMP_CWORD}")
    COMPREPLY=()

    # "--config=FILE": bash splits the word at "=" (COMP_WORDBREAKS), so the
    # value arrives as its own word after a lone "=", or is the "=" itself.
    if [[ $cur == "=" ]]; then
        cur=""
    elif ((cword >= 2)) && [[ ${COMP_WORDS[cword - 1]} == "=" ]]; then
        unset 'words[cword-1]'
        words=("${words[@]}")
    fi
    local prev=${words[${#words[@]} - 1]}

    if ((cword == 1)); then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--config --help --version" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$_tunnel_commands" -- "$cur"))
        fi
        return
    fi

    local cmd=${COMP_WORDS[1]} flags
    case $cmd in
        install)
            # tunnel install <name> <mode> [the mode's flags and arguments]
            if ((cword == 3)); then
                COMPREPLY=($(compgen -W "ssh http tcp" -- "$cur"))
                return
            fi
            ((cword > 3)) || return
            cmd=${COMP_WORDS[3]}
            ;;
        uninstall)
            ((cword == 2)) && _tunnel_units
            return
            ;;
    esac

    flags=$(_tunnel_flags "$cmd")
    [[ -n $flags ]] || return
    if _tunnel_takes_value "$prev"; then
        case $prev in
            --config | -config) [[ " $flags " == *" --config "* ]] && _tunnel_files ;;
        esac
        return
    fi
    if [[ $cur == -* ]]; then
        # install checks the mode's flags without running it: help is refused there.
        [[ ${COMP_WORDS[1]} == install ]] && flags=${flags% --help}
        COMPREPLY=($(compgen -W "$flags" -- "$cur"))
    fi
} &&
    complete -F _tunnel tunnel

# ex: filetype=sh
