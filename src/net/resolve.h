// Name lookups that can be given up on. getaddrinfo has no time-out and no
// way to stop it, and a lookup stuck on an unreachable DNS server would hold
// whoever waits for it; so a lookup runs on a thread of its own, and the
// waiter can stop waiting at a deadline or on cancellation. The threads are
// bounded: waiters for the same name share one lookup, and only so many
// lookups run at once.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"

namespace net {

// At most this many lookups (of distinct names) run at once, those given up
// on but not yet answered by the system included.
inline constexpr std::size_t kMaxLookups = 8;

// "too many name lookups waiting for the system resolver": kMaxLookups
// lookups are under way, none of them for this name.
extern const base::Error ErrLookupBusy;

// The addresses of host and port for a TCP connection, IPv4 and IPv6, in the
// order the system prefers. A numeric address and port are converted on the
// spot; anything else is looked up on a detached thread, which every waiter
// for the same host and port shares while it runs (a lookup is started only
// when none for them is under way, so one that hangs costs one thread
// however often it is asked again). Fails with "lookup HOST: REASON" (the
// reasons as asio's resolver words them, "Host not found (authoritative)"
// and so on); at once with "lookup HOST: " and ErrLookupBusy when a new
// lookup is due and kMaxLookups are under way; with base::ErrIOTimeout once
// until has passed (kNoDeadline: no bound); with base::ErrCanceled when the
// awaiting operation is cancelled (as `||` does to the loser) or once stop
// (null: none) has ended. A lookup given up on finishes on its thread and is
// then dropped without touching the caller or its executor.
asio::awaitable<base::Result<std::vector<asio::ip::tcp::endpoint>>> Resolve(std::string host, std::string port,
                                                                            base::Deadline until,
                                                                            base::ContextPtr stop = nullptr);

namespace detail {

// What a lookup's thread runs: the system's getaddrinfo, with errors as
// Resolve reports them. Called on that thread, so it touches nothing else.
using LookupFunction =
    std::function<base::Result<std::vector<asio::ip::tcp::endpoint>>(const std::string& host, const std::string& port)>;
// Puts fn in the system lookup's place for the lookups started from now on
// (null: the system's again) and returns the one it replaces. For tests.
LookupFunction SetLookup(LookupFunction fn);
// Lookups under way: threads started and not yet finished.
std::size_t LookupsUnderWay();

}  // namespace detail

}  // namespace net
