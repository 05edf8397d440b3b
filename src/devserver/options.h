// tunneld's settings and its command line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "mux/session.h"

namespace devserver {

// How the server behaves in the handshake: properly, or in one of the ways
// tests need a broken server to behave.
enum class HandshakeMode {
  Normal,
  Stall,        // read the hello, then never answer
  ResultFirst,  // answer the hello with an auth_result instead of a challenge
  Reject,       // run the exchange, then refuse with RejectReason
};

// Misbehaviour of authenticated sessions, so that tests can drive a client
// through its recovery paths. Durations of zero switch a fault off.
struct SessionFaults {
  // Refuse every registration with this reason (no alternate offered).
  std::string RejectTunnels{};
  // Refuse every registration with a retry delay of this many seconds.
  int RetryAfterSec = 0;
  // Refuse each requested public host or port once, suggesting another.
  bool SuggestAlternate = false;
  bool NoPongs = false;
  base::Duration ByeAfter{};
  base::Duration GoAwayAfter{};
  std::uint32_t GoAwayCode = 0;
  // Stop reading the connection and writing to it (the client's keep-alive
  // pings go unanswered); the client leaving is still noticed.
  base::Duration StallAfter{};
  // Close the connection abruptly.
  base::Duration DropAfter{};
  // The faults apply to this many sessions (counted from the start), then
  // the server behaves; 0 means every session.
  int Sessions = 0;

  bool Any() const {
    return !RejectTunnels.empty() || RetryAfterSec > 0 || SuggestAlternate || NoPongs ||
           ByeAfter > base::Duration::zero() || GoAwayAfter > base::Duration::zero() ||
           StallAfter > base::Duration::zero() || DropAfter > base::Duration::zero();
  }
};

// Intervals and limits of the tunnel side; the defaults are for real use,
// tests shrink them.
struct Tuning {
  // The multiplexer under every client session.
  mux::Settings Mux{};
  // How long a new session may take to open its control stream.
  base::Duration ControlTimeout = std::chrono::seconds(10);
  // Bound on reading an HTTP request's head, and on its size.
  base::Duration HeadTimeout = std::chrono::seconds(10);
  std::size_t MaxHeadSize = 16 * 1024;
  // Tunnels one session may hold.
  std::size_t MaxTunnels = 64;
};

struct Options {
  std::string ListenAddr = "127.0.0.1:7443";
  bool Plain = false;  // plain TCP instead of TLS
  // The served certificate chain and key; when empty, a self-signed
  // certificate for CertNames is made at start.
  std::string CertPEM{};
  std::string KeyPEM{};
  std::vector<std::string> CertNames{"localhost", "127.0.0.1", "::1"};
  // Tokens that clients may present; a client without a token must sign with
  // SharedSecret (refused when that is empty).
  std::vector<std::string> Tokens{};
  std::string SharedSecret{};
  // Bounds the TLS handshake and, separately, the control handshake.
  base::Duration HandshakeTimeout = std::chrono::seconds(10);
  HandshakeMode Mode = HandshakeMode::Normal;
  std::string RejectReason = "rejected by tunneld";
  std::string LogFormat = "text";
  // Written once listening: the served certificate (PEM) and the bound address.
  std::string WriteCertFile{};
  std::string AddrFile{};
  // The HTTPS endpoints /api/me and /api/dashboard-link (off when empty),
  // tokens they report as revoked, and a file for their bound address.
  std::string ApiAddr{};
  std::vector<std::string> RevokedTokens{};
  std::string ApiAddrFile{};
  // The HTTP listener that routes requests to http tunnels by their Host
  // header, and a file for its bound address.
  std::string HTTPAddr = "127.0.0.1:7080";
  std::string HTTPAddrFile{};
  // The address public TCP listeners of tcp tunnels bind to.
  std::string PublicBind = "127.0.0.1";
  // Records below INFO are dropped unless Debug is set.
  bool Debug = false;
  SessionFaults Faults{};
  Tuning Tune{};
};

// The usage text printed for -h and after a flag error.
std::string Usage();

// What ParseArgs returns for -h, -help or --help ("help requested").
extern const base::Error ErrHelp;

// Parses tunneld's arguments (without the program name), reading the files
// that --cert, --key, --tokens-file and --shared-secret-file name. Flags take
// "--name value" or "--name=value", with one dash or two. Errors never
// contain a secret's value.
base::Result<Options> ParseArgs(const std::vector<std::string>& args);

}  // namespace devserver
