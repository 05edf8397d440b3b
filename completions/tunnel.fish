# fish completion for tunnel
#
# Completes the subcommands, each subcommand's flags, the modes and flags of
# `tunnel install`, the names of installed units for `tunnel uninstall`, and
# file names after --config. Flags are offered as --name; -name is read too.

# Where `tunnel install` writes its units (tunnel-<name>.service).
set -q __tunnel_unit_dir; or set -g __tunnel_unit_dir /etc/systemd/system

# Whether the words before the cursor are "tunnel" alone.
function __tunnel_first
    test (count (commandline -opc)) -eq 1
end

# Whether the flags of subcommand $argv[1] apply: it is the subcommand
# ("--config FILE" at the start stands for run), or, with --install, the
# mode of `tunnel install <name> <mode>`, whose flags follow it; and the word
# at the cursor is no flag's value (a value may start with a dash).
function __tunnel_command
    set -l words (commandline -opc)
    set -l want $argv[1]
    string match -qr -- '^--?(token|server|apex|client-id|hostname|port|local|config|shared-secret)$' $words[-1]
    and return 1
    if set -q argv[2]
        test (count $words) -ge 4; and test "$words[2]" = install; and test "$words[4]" = $want
        return
    end
    test (count $words) -ge 2; or return
    switch $words[2]
        case --config -config
            test $want = run
        case '*'
            test "$words[2]" = $want
    end
end

# Whether the word at the cursor is the file of run's --config.
function __tunnel_config_file
    set -l words (commandline -opc)
    string match -qr -- '^--?config$' $words[-1]; or return
    contains -- $words[2] run --config -config
end

function __tunnel_install_mode
    set -l words (commandline -opc)
    test (count $words) -eq 3; and test "$words[2]" = install
end

function __tunnel_uninstall_name
    set -l words (commandline -opc)
    test (count $words) -eq 2; and test "$words[2]" = uninstall
end

function __tunnel_units
    for f in $__tunnel_unit_dir/tunnel-*.service
        test -e $f; or continue
        string replace -r '^.*/tunnel-(.*)\.service$' '$1' -- $f
    end
end

complete -c tunnel -f

complete -c tunnel -n __tunnel_first -a login -d 'save the server address and token'
complete -c tunnel -n __tunnel_first -a whoami -d 'print the saved credentials'
complete -c tunnel -n __tunnel_first -a dashboard -d 'open a link to the web dashboard'
complete -c tunnel -n __tunnel_first -a http -d 'forward a public host name to a local HTTP port'
complete -c tunnel -n __tunnel_first -a tcp -d 'forward a public TCP port to a local port'
complete -c tunnel -n __tunnel_first -a ssh -d 'forward a public TCP port to the local SSH daemon'
complete -c tunnel -n __tunnel_first -a run -d 'run the tunnels of a configuration file'
complete -c tunnel -n __tunnel_first -a install -d 'install a quick tunnel as a systemd service'
complete -c tunnel -n __tunnel_first -a uninstall -d 'print how to remove an installed service'
complete -c tunnel -n __tunnel_first -a status -d 'ask the server which tunnels are live'
complete -c tunnel -n __tunnel_first -a list -d 'list the installed services'
complete -c tunnel -n __tunnel_first -a doctor -d 'check the whole setup'
complete -c tunnel -n __tunnel_first -a version -d 'print the version'
complete -c tunnel -n __tunnel_first -a help -d 'print the usage text'
complete -c tunnel -n __tunnel_first -l config -o config -r -F -d 'run the tunnels of a configuration file'
complete -c tunnel -n __tunnel_first -l help -d 'print the usage text'
complete -c tunnel -n __tunnel_first -l version -d 'print the version'

# A subcommand's flags: name, whether it takes a value, and its help text.
# Those of http, tcp and ssh also follow `tunnel install <name> <mode>`,
# without --help, which install refuses.
function __tunnel_flag -a command name value help
    set -l value_args
    test $value = value; and set value_args -x
    test $name = config; and set value_args -r -F
    complete -c tunnel -n "__tunnel_command $command" -l $name -o $name $value_args -d $help
    switch $command
        case http tcp ssh
            complete -c tunnel -n "__tunnel_command $command --install" -l $name -o $name $value_args -d $help
    end
end

__tunnel_flag login token value 'per-client token from the admin UI (required)'
__tunnel_flag login server value 'server addr host:port (required, e.g. tunnels.example.net:7443)'
__tunnel_flag login apex value 'wildcard apex, e.g. tunnels.example.net (optional but recommended)'
__tunnel_flag login client-id value 'informational label shown in server logs'
__tunnel_flag login insecure bool 'skip TLS verification (dev / staging certs only)'
__tunnel_flag dashboard no-open bool "print the link but don't open a browser"
__tunnel_flag http hostname value 'public subdomain to request'
__tunnel_flag tcp port value 'public TCP port on the server (required)'
__tunnel_flag ssh port value 'public TCP port on the server'
__tunnel_flag ssh local value 'local sshd port'
__tunnel_flag run config value 'path to YAML config file'
__tunnel_flag run server value 'server address host:port (overrides config)'
__tunnel_flag run shared-secret value 'HMAC shared secret (overrides config)'
__tunnel_flag run dev bool 'enable dev mode (allows plaintext + insecure TLS)'
for command in login dashboard http tcp ssh run
    complete -c tunnel -n "__tunnel_command $command" -l help -d 'list the flags'
end
functions -e __tunnel_flag

complete -c tunnel -n __tunnel_config_file -F
complete -c tunnel -n __tunnel_install_mode -a 'ssh http tcp'
complete -c tunnel -n __tunnel_uninstall_name -a '(__tunnel_units)' -d 'installed unit'
