// Whether this machine's resolver knows "localhost", for the tests that
// dial by name.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <string>

namespace testing_support {

// Empty when "localhost" resolves here; otherwise why not. Installed systems
// and containers list it in /etc/hosts, but a bare debootstrap tree has no
// such file, and its lookup goes to DNS.
inline const std::string& LocalhostUnresolvable() {
  static const std::string why = [] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo("localhost", "80", &hints, &res);
    if (rc == 0) {
      ::freeaddrinfo(res);
      return std::string();
    }
    return std::string("\"localhost\" does not resolve here (no /etc/hosts entry?): ") + ::gai_strerror(rc);
  }();
  return why;
}

}  // namespace testing_support
