// The usage text. Remarks and example comments start in column 49.
#include "cli/usage.h"

namespace cli {

// Holds the help text as one constant, pieced together from adjacent string literals that the
// language joins into a single literal, so each output line needs its own \n. The view points at
// that literal, which lives as long as the program, so printing it needs no allocation. A const at
// namespace scope is private to its source file by default; the extern declaration in the included
// header is what makes this one visible elsewhere. Nothing in the text is computed: a changed
// flag, or a default such as 2222 for ssh, must be edited here by hand.
const std::string_view kUsage =
    "tunnel \u2014 glimmerwharf client\n"
    "\n"
    "USAGE:\n"
    "  tunnel login --token <TOKEN> --server <HOST:PORT> [--apex <DOMAIN>]\n"
    "  tunnel http  <local-port> [--hostname <NAME>]\n"
    "  tunnel tcp   <local-port> --port <public-port>\n"
    "  tunnel ssh   [--port <public-port>]            (= tcp 22, defaults to 2222)\n"
    "  tunnel run   --config <FILE>                   (multi-tunnel YAML, daemon style)\n"
    "  tunnel install <name> <mode> <args...>         (persistent service: Linux=systemd, Windows=sc.exe)\n"
    "  tunnel uninstall <name>                        (remove the service)\n"
    "  tunnel whoami\n"
    "  tunnel dashboard                               (open your /me dashboard in a browser)\n"
    "  tunnel status                                  (one-shot: am I connected, on what port?)\n"
    "  tunnel list                                    (show installed persistent tunnel-* services)\n"
    "  tunnel doctor                                  (diagnose credentials, server, installed units, sshd)\n"
    "\n"
    "EXAMPLES:\n"
    "  tunnel login --token abcd...1234 --server tunnels.example.net:7443 --apex tunnels.example.net\n"
    "  tunnel http 3000                               # -> https://<halfmac>.tunnels.example.net\n"
    "  tunnel http 3000 --hostname demo               # -> https://demo.tunnels.example.net\n"
    "  tunnel ssh --port 2222                         # ssh -p 2222 you@tunnels.example.net\n"
    "  tunnel install my-ssh ssh --port 2222          # auto-start on boot, restart on crash\n"
    "  tunnel install my-web http 3000                # same, for an HTTP tunnel\n"
    "  tunnel uninstall my-ssh\n"
    "\n"
    "Use 'tunnel <subcommand> --help' for per-command flags.\n";

}  // namespace cli
