// tunneld's settings and its command line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "devserver/faults.h"
#include "mux/session.h"

namespace devserver {

// Intervals and limits of the tunnel side; the defaults are for real use,
// tests shrink them.
struct Tuning {
  // The multiplexer under every client session.
  mux::Settings mux{};
  // How long a new session may take to open its control stream.
  base::Duration controlTimeout = std::chrono::seconds(10);
  // Bound on reading an HTTP request's head (for the API: from the TLS
  // handshake to the answer), and on the head's size, its blank line included.
  base::Duration headTimeout = std::chrono::seconds(10);
  std::size_t maxHeadSize = 16 * 1024;
  // The pause after a failed accept on any listener.
  base::Duration acceptRetryPause = std::chrono::milliseconds(100);
  // Tunnels one session may hold.
  std::size_t maxTunnels = 64;
};

struct Options {
  std::string listenAddr = "127.0.0.1:7443";
  bool plain = false;  // plain TCP instead of TLS
  // The served certificate chain and key; when empty, a self-signed
  // certificate for certNames is made at start.
  std::string certPEM{};
  std::string keyPEM{};
  std::vector<std::string> certNames{"localhost", "127.0.0.1", "::1"};
  // Tokens that clients may present; a client without a token must sign with
  // sharedSecret (refused when that is empty).
  std::vector<std::string> tokens{};
  std::string sharedSecret{};
  // Bounds the TLS handshake and, separately, the control handshake.
  base::Duration handshakeTimeout = std::chrono::seconds(10);
  HandshakeMode mode = HandshakeMode::Normal;
  std::string rejectReason = "rejected by tunneld";
  std::string logFormat = "text";
  // Written once listening: the served certificate (PEM) and the bound address.
  std::string writeCertFile{};
  std::string addrFile{};
  // The HTTPS endpoints /api/me and /api/dashboard-link (off when empty),
  // tokens they report as revoked, and a file for their bound address.
  std::string apiAddr{};
  std::vector<std::string> revokedTokens{};
  std::string apiAddrFile{};
  // The HTTP listener that routes requests to http tunnels by their Host
  // header, and a file for its bound address.
  std::string httpAddr = "127.0.0.1:7080";
  std::string httpAddrFile{};
  // The address public TCP listeners of tcp tunnels bind to.
  std::string publicBind = "127.0.0.1";
  // Records below INFO are dropped unless debug is set.
  bool debug = false;
  // TLS 1.3 key updates, both ways, every this many bytes a client
  // connection carries (read and written); 0: never.
  std::uint64_t keyUpdateEvery = 0;
  SessionFaults faults{};
  Tuning tune{};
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
