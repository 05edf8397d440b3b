// tunneld's settings and its command line.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace devserver {

// How the server behaves in the handshake: properly, or in one of the ways
// tests need a broken server to behave.
enum class HandshakeMode {
  Normal,
  Stall,        // read the hello, then never answer
  ResultFirst,  // answer the hello with an auth_result instead of a challenge
  Reject,       // run the exchange, then refuse with RejectReason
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
};

// The usage text printed for -h and after a flag error.
std::string Usage();

// Parses tunneld's arguments (without the program name), reading the files
// that --cert, --key, --tokens-file and --shared-secret-file name. Flags take
// "--name value" or "--name=value", with one dash or two. Errors never
// contain a secret's value.
base::Result<Options> ParseArgs(const std::vector<std::string>& args);

}  // namespace devserver
