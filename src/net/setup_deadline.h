// A deadline that closes the socket of a connection being set up, shared by
// dialing and accepting.
#pragma once

#include <memory>
#include <string_view>
#include <system_error>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "base/error.h"
#include "base/time.h"

namespace net::detail {

// While alive, closes the socket once the timeout has passed, so whatever
// step is pending fails at once. A zero timeout never fires. The socket must
// stay where it is while the deadline is alive.
class SetupDeadline {
 public:
  SetupDeadline(asio::ip::tcp::socket& socket, base::Duration timeout);
  ~SetupDeadline();
  SetupDeadline(const SetupDeadline&) = delete;
  SetupDeadline& operator=(const SetupDeadline&) = delete;

  bool Fired() const { return state_->fired; }
  // From now on the deadline closes `socket` instead (the one it watched
  // was moved there).
  void Retarget(asio::ip::tcp::socket& socket) { state_->socket = &socket; }

 private:
  struct State {
    asio::ip::tcp::socket* socket;
    bool armed = true;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
  std::unique_ptr<asio::steady_timer> timer_;
};

}  // namespace net::detail
