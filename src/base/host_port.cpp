// Host and port in one text.
#include "base/host_port.h"

#include <fmt/format.h>

namespace base {

namespace {

Error addrError(std::string_view addr, std::string_view why) { return Errorf("address {}: {}", addr, why); }

}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  const auto i = hostport.rfind(':');
  if (i == std::string_view::npos) {
    return std::unexpected(addrError(hostport, "missing port in address"));
  }
  std::string_view host;
  std::size_t j = 0;
  std::size_t k = 0;
  // An empty text has no colon and has already returned, so front has a character to read.
  if (hostport.front() == '[') {
    const auto end = hostport.find(']');
    if (end == std::string_view::npos) {
      return std::unexpected(addrError(hostport, "missing ']' in address"));
    }
    // Without this test, "[::1]" would make the next check read past its end.
    if (end + 1 == hostport.size()) {
      return std::unexpected(addrError(hostport, "missing port in address"));
    }
    // The last colon must follow the bracket directly. In "[::1]:80:90" end is 4 and i is 8, so
    // there are too many colons; "[::1]x:80" lacks a port.
    if (end + 1 != i) {
      return std::unexpected(
          addrError(hostport, hostport[end + 1] == ':' ? "too many colons in address" : "missing port in address"));
    }
    host = hostport.substr(1, end - 1);
    // The searches below start past the accepted brackets, so they find only stray ones.
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    // An IPv6 host needs brackets: "::1:80" leaves "::1" as the host and is refused.
    if (host.find(':') != std::string_view::npos) {
      return std::unexpected(addrError(hostport, "too many colons in address"));
    }
  }
  if (hostport.find('[', j) != std::string_view::npos) {
    return std::unexpected(addrError(hostport, "unexpected '[' in address"));
  }
  if (hostport.find(']', k) != std::string_view::npos) {
    return std::unexpected(addrError(hostport, "unexpected ']' in address"));
  }
  // The port is not checked: "host:" gives an empty one.
  return std::pair{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

std::string BeforeLastColon(std::string_view addr) { return std::string(addr.substr(0, addr.rfind(':'))); }

}  // namespace base
