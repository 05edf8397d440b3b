// The inspector's HTTP interface: the JSON API over the store, replays, and
// the page built into the executable. It answers only requests whose Host
// names this machine (a page elsewhere cannot reach it by DNS rebinding),
// changes state only for a JSON content type (a cross-site form cannot
// trigger it), and sends no CORS headers.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "inspect/recorder.h"
#include "inspect/store.h"
#include "net/local_server.h"

namespace inspect {

class Api {
 public:
  // recorders: the inspected tunnels by name, for replays. listenHost: the
  // inspector's own address (a Host that names it is accepted too).
  Api(std::shared_ptr<Store> store, std::map<std::string, std::shared_ptr<Recorder>> recorders, std::string listenHost,
      asio::any_io_executor ex);

  net::http1::Response Handle(const net::LocalRequest& req);

 private:
  net::http1::Response list(std::string_view query);
  net::http1::Response detail(std::uint64_t id);
  net::http1::Response replay(std::uint64_t id, const std::string& body);
  bool hostAllowed(const net::http1::RequestHead& head) const;

  std::shared_ptr<Store> store_;
  std::map<std::string, std::shared_ptr<Recorder>> recorders_;
  std::string listenHost_;
  asio::any_io_executor ex_;
};

// An exchange as the API lists it; with bodies, as its detail shows it.
nlohmann::ordered_json ExchangeJSON(const Exchange& ex, bool bodies);

}  // namespace inspect
