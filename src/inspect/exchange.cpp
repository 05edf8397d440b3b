// Exchange records: their state names and the bytes they hold.
#include "inspect/exchange.h"

namespace inspect {

// The API sends these words as the exchange's state. Without a default label, compilers can warn
// when a new state has no case.
std::string_view StateName(State s) {
  switch (s) {
    case State::Pending: return "pending";
    case State::Complete: return "complete";
    case State::Upgraded: return "upgraded";
    case State::Streaming: return "streaming";
    case State::Aborted: return "aborted";
    case State::Unparsed: return "unparsed";
  }
  return "pending";
}

// Counts the captured part of a body, not Body::size, so a large body weighs no more than what is
// held.
std::size_t Exchange::CapturedBytes() const {
  std::size_t n = tunnel.size() + remoteAddr.size() + method.size() + target.size() + proto.size() + reason.size() +
                  requestBody.captured.size() + responseBody.captured.size();
  for (const auto* headers : {&requestHeaders, &responseHeaders}) {
    for (const auto& [name, value] : *headers) {
      n += name.size() + value.size();
    }
  }
  return n;
}

}  // namespace inspect
