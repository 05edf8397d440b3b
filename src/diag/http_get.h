// One blocking HTTP(S) GET over libcurl, with an overall deadline, a cap on the
// body read and a choice of proxy handling and certificate checking.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace diag {

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines, sent as given
  bool verifyTLS = true;             // false accepts any server certificate
  // true honours the proxy variables of the environment (https_proxy, no_proxy,
  // ...); false connects directly whatever they say.
  bool useEnvProxy = false;
  // Covers connecting, TLS, every redirect and reading the body.
  std::chrono::milliseconds timeout{8000};
  std::size_t maxBody = 1 << 20;  // bytes of the final body kept; the rest is not read
  long maxRedirects = 10;
};

struct HttpResponse {
  int status = 0;
  // The status line's code and reason phrase ("403 Forbidden"); the standard
  // phrase stands in when the server sent none.
  std::string statusText;
  std::string body;  // at most maxBody bytes
};

// Success when url parses as an http or https URL; otherwise the parse error,
// worded `parse "<url>": <reason>`.
base::Error CheckURL(std::string_view url);

// Sends the request and waits for the response. An error means no response
// headers were received (name resolution, connection, TLS, time-out, too many
// redirects, a reply that is not HTTP). Once the final response's headers have
// arrived, a failure while reading the body is not reported: the response
// carries the part of the body that was read. A time-out error satisfies
// base::IsTimeout. The certificate roots are the system's, or SSL_CERT_FILE /
// SSL_CERT_DIR when those are set.
base::Result<HttpResponse> HttpGet(const HttpRequest& req);

// s with every byte that is not part of valid UTF-8 replaced by U+FFFD, so a
// stray byte in one string of a reply does not make the whole reply unreadable.
std::string ToValidUTF8(std::string_view s);

}  // namespace diag
