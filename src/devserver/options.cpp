// tunneld's command line: a small self-contained flag parser.
#include "devserver/options.h"

#include <charconv>
#include <functional>
#include <map>
#include <sstream>

#include "base/file.h"
#include "base/text.h"
#include "base/time.h"
#include "config/client_config.h"
#include "config/read_file.h"

namespace devserver {

namespace {

// The whole file, as configuration files are read: unreadable files (a
// directory too) fail rather than read as empty, and an oversized one fails
// rather than being cut short.
base::Result<std::string> readFile(const std::string& path) {
  auto text = config::ReadFile(path);
  if (!text) {
    // The path is added here and the callers add the flag's name, so the final message tells both.
    return std::unexpected(base::Wrap(text.error(), fmt::format("read {}", path)));
  }
  return text;
}

// One token per line; blank lines and lines starting with # are skipped.
std::vector<std::string> tokenLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto t = std::string(base::TrimSpace(line));
    // Trimming comes first, so an indented # line is skipped as well. A # further along does not
    // end the token: "tok-a # mine" is kept whole.
    if (!t.empty() && t.front() != '#') {
      out.push_back(t);
    }
  }
  return out;
}

// The match is exact and case-sensitive, so "Reject" is refused. A new mode needs an entry in the
// map, its name in the error text and a line in Usage.
base::Result<HandshakeMode> parseMode(const std::string& v) {
  static const std::map<std::string, HandshakeMode> modes = {
      {"normal", HandshakeMode::Normal},
      {"stall", HandshakeMode::Stall},
      {"result-first", HandshakeMode::ResultFirst},
      {"reject", HandshakeMode::Reject},
  };
  auto it = modes.find(v);
  if (it == modes.end()) {
    return std::unexpected(
        base::Errorf("invalid --misbehave {}: want normal, stall, result-first or reject", base::Quote(v)));
  }
  return it->second;
}

// Takes the flag's name without dashes, for the message only. Zero is refused along with negative
// and malformed values, so "0s" is an error here. The result is tested before it is read.
base::Result<base::Duration> parsePositiveDuration(const std::string& flag, const std::string& v) {
  auto d = base::ParseDuration(v);
  if (!d || *d <= base::Duration::zero()) {
    return std::unexpected(base::Errorf("invalid --{} {}: want a positive duration such as 5s", flag, base::Quote(v)));
  }
  return *d;
}

// Accepts plain decimal digits from 0 to max inclusive. Callers narrow the result to smaller
// types, so max must fit the type they cast to.
base::Result<long long> parseCount(const std::string& flag, const std::string& v, long long max) {
  long long n = 0;
  const auto* end = v.data() + v.size();
  auto [ptr, ec] = std::from_chars(v.data(), end, n);
  // from_chars stops at the first character it cannot use, so "12x" parses as 12 and is caught by
  // ptr != end. A number too big for long long sets ec, "-1" parses and fails n < 0, and with a
  // max of 86400 "86401" fails the last test. Leading spaces and a plus sign are refused too.
  if (v.empty() || ec != std::errc() || ptr != end || n < 0 || n > max) {
    return std::unexpected(
        base::Errorf("invalid --{} {}: want a whole number from 0 to {}", flag, base::Quote(v), max));
  }
  return n;
}

}  // namespace

// A marker rather than a failure: ParseArgs returns it for the help flags, and main recognises it
// with base::Is to choose the exit code.
const base::Error ErrHelp = base::New("help requested");

// The text is a literal, with defaults and limits written out by hand. Changing a flag, a default
// or a bound elsewhere does not change it here.
std::string Usage() {
  return R"(usage: tunneld [flags]

The development tunnel server, for one machine: clients connect over TLS (or
plain TCP) and authenticate with a token or the shared secret; each tcp tunnel
gets a public TCP listener, and http tunnels are reached through one HTTP
listener that routes requests by their Host header. Everything listens on
loopback unless told otherwise.

  --listen ADDR              tunnel listener (default 127.0.0.1:7443; port 0 picks one)
  --http-addr ADDR           HTTP listener for http tunnels (default 127.0.0.1:7080)
  --public-bind HOST         address the public ports of tcp tunnels bind to
                             (default 127.0.0.1)
  --plain                    serve plain TCP instead of TLS
  --cert FILE, --key FILE    certificate chain and private key (PEM); default: self-signed
  --cert-name NAME           a name for the self-signed certificate (repeatable;
                             default localhost, 127.0.0.1 and ::1)
  --write-cert FILE          write the served certificate (PEM) to FILE
  --addr-file FILE           write the tunnel listener's address to FILE once listening
  --http-addr-file FILE      write the HTTP listener's address to FILE once listening
  --token TOKEN              a client token to accept (repeatable)
  --tokens-file FILE         client tokens, one per line (# starts a comment)
  --shared-secret SECRET     development shared secret for clients without a token
  --shared-secret-file FILE  the same, read from FILE (surrounding white space dropped)
  --handshake-timeout DUR    bound on the TLS and control handshakes (default 10s)
  --stream-window SIZE|auto  receive window each stream grants the client, from
                             256KiB (the default) to 64MiB, e.g. 4MiB; auto: each
                             stream's windows follow the path, from 256KiB up to
                             --stream-window-max (default 16MiB)
  --stream-window-max SIZE   the largest window of a stream with auto
  --key-update-every SIZE    update the TLS 1.3 keys, both ways, whenever a client
                             connection has carried SIZE more bytes (e.g. 4MiB)
  --log-format text|json     log layout (default text)
  --debug                    also log DEBUG records (every public connection)
  --api-addr ADDR            serve /api/me and /api/dashboard-link over HTTPS on ADDR
  --api-addr-file FILE       write the API's bound address to FILE once listening
  --revoked-token TOKEN      a token the API reports as revoked (repeatable)

Misbehaviour, for testing clients:
  --misbehave MODE           handshake: normal, stall, result-first or reject
  --reject-reason TEXT       the reason sent with --misbehave reject
  --reject-tunnels REASON    refuse every tunnel registration with REASON
  --retry-after SECONDS      refuse every registration, asking to retry after SECONDS
  --suggest-alternate        refuse each requested public host or port once,
                             suggesting another one
  --no-pongs                 never answer the client's heartbeat pings
  --bye-after DUR            send bye on the control stream after DUR
  --go-away-after DUR        send a multiplexer GO_AWAY after DUR
  --go-away-code N           its code (default 0, normal)
  --stall-after DUR          stop reading and writing the connection after DUR
  --drop-after DUR           close the connection abruptly after DUR
  --key-update-flood N       once --key-update-flood-after SIZE (default 16MiB) has
                             come from the client, stop reading for a moment and
                             send N TLS key update requests meanwhile
  --misbehave-sessions N     the session faults above apply to the first N
                             sessions only (default 0: every session)
  -h, --help                 show this text

Example, on one machine:
  tunneld --token tok-dev-1 --write-cert /tmp/tunneld.pem &
  tunnel login --token tok-dev-1 --server localhost:7443 --apex localhost
  SSL_CERT_FILE=/tmp/tunneld.pem tunnel http 3000 --hostname demo &
  curl -H 'Host: demo.localhost' http://127.0.0.1:7080/
)";
}

// Works from three tables: flags with a value, flags with a duration, and switches. The loop finds
// each argument's name in them and stores the value straight into opts or a local. Rules that span
// several flags are checked after the loop, so the order of flags does not matter to them. The
// first error ends the parse and nothing of opts is returned.
base::Result<Options> ParseArgs(const std::vector<std::string>& args) {
  Options opts;
  std::vector<std::string> names;
  bool namesGiven = false;
  std::string certFile;
  std::string keyFile;

  using Setter = std::function<base::Error(const std::string&)>;
  // Each setter checks its value and stores it; a non-empty error stops the parse. The setters
  // capture this function's locals by reference, so the table must not outlive the call. When a
  // flag is repeated, the list-like ones (token, tokens-file, cert-name, revoked-token) add to
  // what is there, and the others keep the last value.
  const std::map<std::string, Setter> valued = {
      {"listen",
       [&](const std::string& v) {
         opts.listenAddr = v;
         return base::Error{};
       }},
      {"cert",
       [&](const std::string& v) {
         certFile = v;
         return base::Error{};
       }},
      {"key",
       [&](const std::string& v) {
         keyFile = v;
         return base::Error{};
       }},
      {"cert-name",
       [&](const std::string& v) {
         namesGiven = true;
         names.push_back(v);
         return base::Error{};
       }},
      {"write-cert",
       [&](const std::string& v) {
         opts.writeCertFile = v;
         return base::Error{};
       }},
      {"addr-file",
       [&](const std::string& v) {
         opts.addrFile = v;
         return base::Error{};
       }},
      {"token",
       [&](const std::string& v) {
         // "--token=" gets here with an empty value, which would otherwise be stored as an empty
         // token.
         if (v.empty()) {
           return base::New("--token must not be empty");
         }
         opts.tokens.push_back(v);
         return base::Error{};
       }},
      {"tokens-file",
       [&](const std::string& v) {
         auto text = readFile(v);
         if (!text) {
           return base::Wrap(text.error(), "--tokens-file");
         }
         // Adds to the tokens already given, so --token and --tokens-file can be mixed. A file
         // with nothing but comments adds none and is no error.
         for (auto& t : tokenLines(*text)) {
           opts.tokens.push_back(std::move(t));
         }
         return base::Error{};
       }},
      {"shared-secret",
       [&](const std::string& v) {
         opts.sharedSecret = v;
         return base::Error{};
       }},
      {"shared-secret-file",
       [&](const std::string& v) {
         auto text = readFile(v);
         if (!text) {
           return base::Wrap(text.error(), "--shared-secret-file");
         }
         // The trim drops the newline that usually ends a text file; without it the newline would
         // become part of the secret. A secret given directly with --shared-secret is kept exactly
         // as typed. Both flags set the same field, so the later one wins.
         opts.sharedSecret = std::string(base::TrimSpace(*text));
         return base::Error{};
       }},
      {"handshake-timeout",
       [&](const std::string& v) {
         auto d = base::ParseDuration(v);
         // Unlike the durations that go through parsePositiveDuration, zero is accepted here.
         if (!d || *d < base::Duration::zero()) {
           return base::Errorf("invalid --handshake-timeout {}", base::Quote(v));
         }
         opts.handshakeTimeout = *d;
         return base::Error{};
       }},
      {"stream-window",
       [&](const std::string& v) {
         // Only the switch to automatic windows is set; a size from an earlier --stream-window
         // stays in streamWindow.
         if (v == "auto") {
           opts.tune.mux.autoWindow = true;
           return base::Error{};
         }
         // A size turns automatic windows off again, so with "--stream-window auto --stream-window
         // 4MiB" the later flag decides.
         opts.tune.mux.autoWindow = false;
         auto n = base::ParseSize(v);
         if (!n) {
           return base::Wrap(n.error(), "--stream-window");
         }
         // The check has to come before the cast, which would silently cut a larger number to its
         // low 32 bits. The documented limit of 64MiB is 67108864 and fits easily.
         if (auto err = config::CheckStreamWindow("--stream-window", *n)) {
           return err;
         }
         opts.tune.mux.streamWindow = static_cast<std::uint32_t>(*n);
         return base::Error{};
       }},
      {"stream-window-max",
       [&](const std::string& v) {
         auto n = base::ParseSize(v);
         if (!n) {
           return base::Wrap(n.error(), "--stream-window-max");
         }
         // Same range check as for --stream-window, again ahead of the narrowing cast. This flag
         // does not turn automatic windows on.
         if (auto err = config::CheckStreamWindow("--stream-window-max", *n)) {
           return err;
         }
         opts.tune.mux.streamWindowMax = static_cast<std::uint32_t>(*n);
         return base::Error{};
       }},
      {"key-update-every",
       [&](const std::string& v) {
         auto n = base::ParseSize(v);
         // Two failures share this branch: a size that did not parse, reported with its own error,
         // and a parsed zero, which needs a message of its own. The value is read only when the
         // parse succeeded.
         if (!n || *n == 0) {
           return n ? base::Errorf("invalid --key-update-every {}: want at least 1 byte", base::Quote(v))
                    : base::Wrap(n.error(), "--key-update-every");
         }
         opts.keyUpdateEvery = *n;
         return base::Error{};
       }},
      {"key-update-flood",
       [&](const std::string& v) {
         // The upper bound also keeps the cast to int below from losing anything.
         auto n = parseCount("key-update-flood", v, 10000000);
         if (!n) {
           return n.error();
         }
         opts.faults.keyUpdateFlood = static_cast<int>(*n);
         return base::Error{};
       }},
      {"key-update-flood-after",
       [&](const std::string& v) {
         auto n = base::ParseSize(v);
         if (!n) {
           return base::Wrap(n.error(), "--key-update-flood-after");
         }
         opts.faults.keyUpdateFloodAfter = *n;
         return base::Error{};
       }},
      {"log-format",
       [&](const std::string& v) {
         if (v != "text" && v != "json") {
           return base::Errorf("invalid --log-format {}: want text or json", base::Quote(v));
         }
         opts.logFormat = v;
         return base::Error{};
       }},
      {"misbehave",
       [&](const std::string& v) {
         auto m = parseMode(v);
         if (!m) {
           return m.error();
         }
         opts.mode = *m;
         return base::Error{};
       }},
      {"reject-reason",
       [&](const std::string& v) {
         opts.rejectReason = v;
         return base::Error{};
       }},
      {"api-addr",
       [&](const std::string& v) {
         opts.apiAddr = v;
         return base::Error{};
       }},
      {"api-addr-file",
       [&](const std::string& v) {
         opts.apiAddrFile = v;
         return base::Error{};
       }},
      {"revoked-token",
       [&](const std::string& v) {
         opts.revokedTokens.push_back(v);
         return base::Error{};
       }},
      {"http-addr",
       [&](const std::string& v) {
         opts.httpAddr = v;
         return base::Error{};
       }},
      {"http-addr-file",
       [&](const std::string& v) {
         opts.httpAddrFile = v;
         return base::Error{};
       }},
      {"public-bind",
       [&](const std::string& v) {
         opts.publicBind = v;
         return base::Error{};
       }},
      {"reject-tunnels",
       [&](const std::string& v) {
         if (v.empty()) {
           return base::New("--reject-tunnels needs a reason");
         }
         opts.faults.rejectTunnels = v;
         return base::Error{};
       }},
      {"retry-after",
       [&](const std::string& v) {
         auto n = parseCount("retry-after", v, 86400);
         // parseCount lets zero through, so it is refused here with a separate message; the
         // smallest accepted value is 1.
         if (!n || *n == 0) {
           return n ? base::Errorf("invalid --retry-after {}: want at least 1", base::Quote(v)) : n.error();
         }
         opts.faults.retryAfter = std::chrono::seconds(*n);
         return base::Error{};
       }},
      {"go-away-code",
       [&](const std::string& v) {
         // The bound is the largest 32-bit unsigned value, so each accepted code survives the cast
         // unchanged.
         auto n = parseCount("go-away-code", v, 0xffffffffLL);
         if (!n) {
           return n.error();
         }
         opts.faults.goAwayCode = static_cast<std::uint32_t>(*n);
         return base::Error{};
       }},
      {"misbehave-sessions",
       [&](const std::string& v) {
         // Zero is valid and, as the usage says, applies the faults to every session.
         auto n = parseCount("misbehave-sessions", v, 1000000);
         if (!n) {
           return n.error();
         }
         opts.faults.sessions = static_cast<int>(*n);
         return base::Error{};
       }},
  };
  // These flags differ only in where the result goes, so the table holds pointers into opts and
  // the loop does the parsing. A name belongs in just one of the three tables: switches are looked
  // up first, and a duration is preferred to a setter.
  const std::map<std::string, base::Duration*> durations = {
      {"bye-after", &opts.faults.byeAfter},
      {"go-away-after", &opts.faults.goAwayAfter},
      {"stall-after", &opts.faults.stallAfter},
      {"drop-after", &opts.faults.dropAfter},
  };
  // Switches never take the next argument as their value. In "--debug false" the word false is
  // left over and refused as unexpected; "--debug=false" is the form that works.
  const std::map<std::string, bool*> switches = {
      {"plain", &opts.plain},
      {"debug", &opts.debug},
      {"no-pongs", &opts.faults.noPongs},
      {"suggest-alternate", &opts.faults.suggestAlternate},
  };

  // The index also moves inside the body, when a flag takes the following argument as its value.
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Help counts only where a flag is expected: in "--token -h" the second word is the token. A
    // mistake in an earlier argument is reported before help is reached.
    if (a == "-h" || a == "--help" || a == "-help") {
      return std::unexpected(ErrHelp);
    }
    // There are no positional arguments, so a bare word is an error, and so is "--", which does
    // not act as an end-of-flags marker.
    if (!a.starts_with("-") || a == "-" || a == "--") {
      return std::unexpected(base::Errorf("unexpected argument {}", base::Quote(a)));
    }
    // One dash and two mean the same: "-listen" and "--listen" both leave "listen".
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    // The split is at the first '=' only, so "--token=a=b" gives the name "token" and the value
    // "a=b". Without an '=' the whole rest is the name.
    std::string name(a.substr(0, a.find('=')));
    // Unset means that no '=' was written, which differs from an empty value: "--http-addr="
    // passes an empty string on, while "--http-addr" alone goes on to take the next argument.
    std::optional<std::string> value;
    if (a.find('=') != std::string_view::npos) {
      value = std::string(a.substr(a.find('=') + 1));
    }
    if (auto sw = switches.find(name); sw != switches.end()) {
      // A bare switch means true. An explicit false can undo the same switch given earlier;
      // spellings such as "1" or "yes" are refused.
      if (value && *value != "true" && *value != "false") {
        return std::unexpected(base::Errorf("invalid --{} {}", name, base::Quote(*value)));
      }
      *sw->second = !value || *value == "true";
      continue;
    }
    auto it = valued.find(name);
    auto dur = durations.find(name);
    // Tested before a value is sought, so an unknown flag at the end of the line is reported as
    // unknown and not as lacking a value.
    if (it == valued.end() && dur == durations.end()) {
      return std::unexpected(base::Errorf("unknown flag -{}", name));
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return std::unexpected(base::Errorf("flag needs a value: -{}", name));
      }
      // The next argument is taken whatever it looks like, a leading dash included: "--listen
      // --plain" makes "--plain" the address and leaves the switch unset.
      value = args[++i];
    }
    if (dur != durations.end()) {
      auto d = parsePositiveDuration(name, *value);
      if (!d) {
        return std::unexpected(d.error());
      }
      *dur->second = *d;
      continue;
    }
    // The iterator is valid here: names found in neither table were refused above, and durations
    // have already continued the loop.
    if (auto err = it->second(*value)) {
      return std::unexpected(err);
    }
  }

  // True when exactly one of the two is set. An empty value, as in "--cert=", counts as not given.
  if (certFile.empty() != keyFile.empty()) {
    return std::unexpected(base::New("--cert and --key go together"));
  }
  // These files are read only after every flag has been accepted, unlike the token and secret
  // files, which are read as their flags are met. The contents are stored as they are, without
  // checking that they are PEM.
  if (!certFile.empty()) {
    auto cert = readFile(certFile);
    if (!cert) {
      return std::unexpected(base::Wrap(cert.error(), "--cert"));
    }
    auto key = readFile(keyFile);
    if (!key) {
      return std::unexpected(base::Wrap(key.error(), "--key"));
    }
    opts.certPEM = std::move(*cert);
    opts.keyPEM = std::move(*key);
  }
  // Names given on the command line replace the list in Options instead of adding to it, which is
  // why they were collected separately. To keep a default such as localhost beside a new name, it
  // has to be given as well.
  if (namesGiven) {
    opts.certNames = std::move(names);
  }
  return opts;
}

}  // namespace devserver
