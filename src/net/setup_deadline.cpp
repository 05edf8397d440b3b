// The deadline of a connection being set up.
#include "net/setup_deadline.h"

namespace net {

namespace detail {

SetupDeadline::SetupDeadline(asio::ip::tcp::socket& socket, base::Duration timeout)
    : state_(std::make_shared<State>(State{&socket})) {
  if (timeout == base::Duration::zero()) {
    return;
  }
  // A negative timeout has passed already: the timer fires at once.
  timer_ = std::make_unique<asio::steady_timer>(socket.get_executor(),
                                                std::chrono::duration_cast<asio::steady_timer::duration>(timeout));
  timer_->async_wait([state = state_](std::error_code ec) {
    if (ec || !state->armed) {
      return;
    }
    state->fired = true;
    std::error_code ignored;
    state->socket->close(ignored);
  });
}

SetupDeadline::~SetupDeadline() {
  state_->armed = false;
  if (timer_) {
    timer_->cancel();
  }
}

}  // namespace detail

}  // namespace net
