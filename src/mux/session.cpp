// The Session handle: starting a session and reaching its core.
#include "mux/session.h"

#include <fmt/format.h>

#include "mux/core.h"

namespace mux {

namespace {

// A shutdown or end of stream becomes ErrSessionClosed, with the original error passed along as a
// second cause and its text kept in the message. Other errors only gain a prefix, such as "mux:
// open".
base::Error mapError(const base::Error& err, std::string_view op) {
  if (base::Is(err, ErrSessionShutdown) || base::Is(err, base::ErrEOF)) {
    return base::Wrapping(fmt::format("{}: {}", ErrSessionClosed.Text(), err.Text()), {ErrSessionClosed, err});
  }
  return base::Wrap(err, fmt::format("mux: {}", op));
}

}  // namespace

// The last handle closes the session.
struct Session::Owner {
  explicit Owner(std::shared_ptr<Core> c) : core(std::move(c)) {}
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  // Runs when the last handle goes, even if a pending Open, Accept or Wait still holds the core:
  // those share the core, not this owner.
  ~Owner() { core->Close(); }
  std::shared_ptr<Core> core;
};

Core* Session::core() const { return owner_ ? owner_->core.get() : nullptr; }

base::Result<Session> Session::start(const asio::any_io_executor& ex, std::unique_ptr<base::ByteStream> conn,
                                     const Settings& settings, bool clientRole) {
  const std::string_view role = clientRole ? "mux: client" : "mux: server";
  // Both checks come before a core exists. The connection belongs to this call, so an error return
  // destroys it as well.
  if (auto err = Validate(settings)) {
    return std::unexpected(base::Wrap(err, role));
  }
  if (!conn) {
    return std::unexpected(base::Wrap(base::New("no connection"), role));
  }
  auto core = std::make_shared<Core>(ex, std::move(conn), settings, clientRole);
  core->Start();
  return Session(std::make_shared<Owner>(std::move(core)));
}

base::Result<Session> Client(const asio::any_io_executor& ex, std::unique_ptr<base::ByteStream> conn,
                             const Settings& settings) {
  return Session::start(ex, std::move(conn), settings, true);
}

base::Result<Session> Server(const asio::any_io_executor& ex, std::unique_ptr<base::ByteStream> conn,
                             const Settings& settings) {
  return Session::start(ex, std::move(conn), settings, false);
}

asio::awaitable<base::Result<StreamPtr>> Session::Open() {
  if (!owner_) {
    co_return std::unexpected(ErrSessionClosed);
  }
  // This copy keeps the core alive across the co_await, even if the handle is destroyed or
  // reassigned meanwhile. After the suspension only the local is used, since the handle itself may
  // be gone.
  auto core = owner_->core;
  auto r = co_await core->Open();
  if (!r) {
    co_return std::unexpected(mapError(r.error(), "open"));
  }
  co_return std::move(*r);
}

asio::awaitable<base::Result<StreamPtr>> Session::Accept() {
  if (!owner_) {
    co_return std::unexpected(ErrSessionClosed);
  }
  auto core = owner_->core;
  auto r = co_await core->Accept();
  if (!r) {
    co_return std::unexpected(mapError(r.error(), "accept"));
  }
  co_return std::move(*r);
}

base::Error Session::Close() {
  // Closing acts on the core that all copies of this handle share. The owner stays in place, so
  // Cause and the other queries still reach the core afterwards.
  if (owner_) {
    owner_->core->Close();
  }
  return {};
}

asio::awaitable<void> Session::Wait() {
  // An empty handle has nothing to wait for and returns at once.
  if (!owner_) {
    co_return;
  }
  auto core = owner_->core;
  co_await core->Wait();
}

// An empty handle gives an empty error here yet counts as closed in IsClosed, so no cause doesn't
// mean the session is open.
base::Error Session::Cause() const { return owner_ ? owner_->core->Cause() : base::Error{}; }

bool Session::IsClosed() const { return !owner_ || owner_->core->IsShutdown(); }

std::size_t Session::NumStreams() const { return owner_ ? owner_->core->NumStreams() : 0; }

WindowStats Session::Windows() const { return owner_ ? owner_->core->Windows() : WindowStats{}; }

}  // namespace mux
