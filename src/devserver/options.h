// tunneld's settings and its command line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "devserver/faults.h"
#include "mux/session.h"

namespace devserver {

// Intervals and limits of the tunnel side; the defaults are for real use,
// tests shrink them.
struct Tuning {
  // The multiplexer under every client session.
  mux::Settings Mux{};
  // How long a new session may take to open its control stream.
  base::Duration ControlTimeout = std::chrono::seconds(10);
  // Bound on reading an HTTP request's head (for the API: from the TLS
  // handshake to the answer), and on the head's size, its blank line included.
  base::Duration HeadTimeout = std::chrono::seconds(10);
  std::size_t MaxHeadSize = 16 * 1024;
  // The pause after a failed accept on any listener.
  base::Duration AcceptRetryPause = std::chrono::milliseconds(100);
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
