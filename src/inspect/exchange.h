// One HTTP exchange as the inspector saw it pass: the request, the response,
// the captured prefixes of both bodies, and how far it got.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/stream.h"
#include "base/time.h"
#include "net/http1.h"

namespace inspect {

enum class State {
  Pending,    // under way
  Complete,   // the response ended as its framing says
  Upgraded,   // 101 (or a CONNECT accepted): the rest of the stream is another protocol
  Streaming,  // a response without end (server-sent events) is flowing
  Aborted,    // the stream ended before the response did
  Unparsed,   // bytes that are no HTTP/1 ended inspection of the stream
};

std::string_view StateName(State s);

struct Body {
  std::string captured;    // decoded (chunked framing removed), at most the cap
  std::uint64_t size = 0;  // bytes as sent, framing included
  bool truncated = false;  // more was sent than captured
};

struct Exchange {
  std::uint64_t seq = 0;  // the store's number; its text is the id
  std::string tunnel;
  std::string remoteAddr;
  std::optional<std::uint64_t> replayOf;
  std::chrono::system_clock::time_point startedAt{};
  base::Deadline startMono{};
  std::optional<base::Duration> duration;  // set once the exchange has ended

  std::string method;
  std::string target;
  std::string proto;
  net::http1::Headers requestHeaders;
  Body requestBody;
  bool requestDone = false;

  std::optional<int> status;
  std::string reason;
  net::http1::Headers responseHeaders;
  Body responseBody;

  State state = State::Pending;

  // The bytes the store counts for it: heads and captured bodies.
  std::size_t CapturedBytes() const;
  bool Ended() const { return state != State::Pending && state != State::Streaming; }
};

}  // namespace inspect
