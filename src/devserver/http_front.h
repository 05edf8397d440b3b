// tunneld's HTTP front, shared by the Host router and the API endpoints: the
// host a request is for and the token it carries. Heads and answers are
// net/http1's.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "net/http1.h"

namespace devserver {

// The token of an Authorization value "Bearer <token>" (scheme in any case),
// or empty.
std::string_view BearerToken(std::string_view authorization);

// The host a request is for: the Host header's value without its port, in
// lower case, without a trailing dot; nullopt when the head has no single
// usable Host header.
std::optional<std::string> HostOf(const net::http1::RequestHead& req);
// The same from the text of a head: its first line, whatever it says, is the
// request line, then come header lines; nullopt also when one is malformed.
std::optional<std::string> HostOfRequest(std::string_view head);

// Whether name can be a public host: dot-separated labels of letters,
// digits and hyphens (not at either end of a label), at most 253 characters.
bool ValidHostName(std::string_view name);
// The lower-case host without one trailing dot, or nullopt when that is no
// valid public host name.
std::optional<std::string> NormalHost(std::string_view host);

}  // namespace devserver
