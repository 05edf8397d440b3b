#compdef tunnel
# zsh completion for tunnel, installed as _tunnel
#
# Completes the subcommands, each subcommand's flags, the modes and flags of
# `tunnel install`, the names of installed units for `tunnel uninstall`, and
# file names after --config (also as --config=FILE). Flags are offered as
# --name; -name is read too.

# Where `tunnel install` writes its units (tunnel-<name>.service).
: ${_tunnel_unit_dir:=/etc/systemd/system}

# The flags of a subcommand's flag set, as `tunnel <subcommand> --help` lists
# them, each "flag:help text".
_tunnel_flags() {
  case $1 in
    login)
      reply=('--token:per-client token from the admin UI (required)'
             '--server:server addr host\:port (required, e.g. tunnels.example.net\:7443)'
             '--apex:wildcard apex, e.g. tunnels.example.net (optional but recommended)'
             '--client-id:informational label shown in server logs'
             '--insecure:skip TLS verification (dev / staging certs only)') ;;
    dashboard) reply=("--no-open:print the link but don't open a browser") ;;
    http) reply=('--hostname:public subdomain to request') ;;
    tcp) reply=('--port:public TCP port on the server (required)') ;;
    ssh) reply=('--port:public TCP port on the server' '--local:local sshd port') ;;
    run | --config | -config)
      reply=('--config:path to YAML config file'
             '--server:server address host\:port (overrides config)'
             '--shared-secret:HMAC shared secret (overrides config)'
             '--dev:enable dev mode (allows plaintext + insecure TLS)') ;;
    *) reply=(); return 1 ;;
  esac
  reply+=('--help:list the flags')
}

_tunnel_units() {
  local -a names
  names=($_tunnel_unit_dir/tunnel-*.service(N:t))
  names=(${${names#tunnel-}%.service})
  compadd -a names
}

_tunnel() {
  local cur=${words[CURRENT]} prev=${words[CURRENT-1]} cmd
  local -a reply
  local -a commands=(
    'login:save the server address and token'
    'whoami:print the saved credentials'
    'dashboard:open a link to the web dashboard'
    'http:forward a public host name to a local HTTP port'
    'tcp:forward a public TCP port to a local port'
    'ssh:forward a public TCP port to the local SSH daemon'
    'run:run the tunnels of a configuration file'
    'install:install a quick tunnel as a systemd service'
    'uninstall:print how to remove an installed service'
    'status:ask the server which tunnels are live'
    'list:list the installed services'
    'doctor:check the whole setup'
    'version:print the version'
    'help:print the usage text'
  )

  if (( CURRENT == 2 )); then
    if [[ $cur == -* ]]; then
      reply=('--config:run the tunnels of a configuration file'
             '--help:print the usage text' '--version:print the version')
      _describe -t flags flag reply
    else
      _describe -t commands 'tunnel command' commands
    fi
    return
  fi

  cmd=${words[2]}
  local install=
  case $cmd in
    install)
      # tunnel install <name> <mode> [the mode's flags and arguments]
      if (( CURRENT == 4 )); then
        compadd ssh http tcp
        return
      fi
      (( CURRENT > 4 )) || return 1
      cmd=${words[4]}
      install=yes
      [[ $cmd == (ssh|http|tcp) ]] || return 1
      ;;
    uninstall)
      (( CURRENT == 3 )) && _tunnel_units
      return
      ;;
  esac

  _tunnel_flags $cmd || return 1
  # install checks the mode's flags without running it: help is refused there.
  [[ -n $install ]] && reply=(${reply:#--help:*})

  if [[ $prev == (-|--)(token|server|apex|client-id|hostname|port|local|config|shared-secret) ]]; then
    if [[ $prev == (-|--)config && -n ${(M)reply:#--config:*} ]]; then
      _files
    else
      _message "value of $prev"
    fi
    return
  fi
  if [[ $cur == (-|--)config=* ]]; then
    compset -P '*='
    _files
    return
  fi
  if [[ $cur == -* ]]; then
    _describe -t flags flag reply
  fi
}

_tunnel "$@"
