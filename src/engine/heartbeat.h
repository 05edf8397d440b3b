// The control stream once the tunnels are registered: its reader counts the
// server's pongs and notices a bye; the heartbeat pings and declares the
// tunnel dead when pongs stop.
#pragma once

#include <cstdint>

#include <asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/stream.h"
#include "base/time.h"

namespace engine {

// "client: tunnel appears dead — no pong response": the heartbeat saw no pong
// for two ticks in a row.
extern const base::Error ErrTunnelDead;

// Reads the control stream: counts pongs into pongs, ends with base::ErrEOF
// on bye, ignores everything else. Returns only on failure or bye.
asio::awaitable<base::Error> ReadControl(base::ByteStream& control, std::uint64_t& pongs, base::Logger& log);

// Sends a ping every interval and returns ErrTunnelDead at the second tick
// in a row without a new pong in pongs, or when a ping cannot be written
// within one interval ("...: send ping: <time-out>"); ctx's error once ctx
// ends.
asio::awaitable<base::Error> Heartbeat(base::ContextPtr ctx, base::ByteStream& control, base::Duration interval,
                                       const std::uint64_t& pongs, base::Logger& log);

}  // namespace engine
