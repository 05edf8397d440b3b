// The request inspector of a tunnel run: its listener on inspect_addr,
// serving the page and the API over the store that the tunnels' recorders
// fill. Nothing of it exists unless inspect_addr is set.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>

#include "base/error.h"
#include "inspect/recorder.h"
#include "inspect/store.h"
#include "net/local_server.h"

namespace inspect {

class Inspector {
 public:
  // Binds addr (the forms of config::ParseListenAddr) at once; serves on ex
  // once its loop runs. recorders: the inspected tunnels by name. Fails with
  // "inspect_addr "ADDR": <reason>" when the address is invalid or taken.
  static base::Result<std::unique_ptr<Inspector>> Start(const asio::any_io_executor& ex, const std::string& addr,
                                                        std::shared_ptr<Store> store,
                                                        std::map<std::string, std::shared_ptr<Recorder>> recorders);
  ~Inspector() { Stop(); }
  Inspector(const Inspector&) = delete;
  Inspector& operator=(const Inspector&) = delete;

  // The bound address, "ip:port", and the page's URL.
  std::string Addr() const { return server_->Addr(); }
  std::string URL() const { return "http://" + server_->Addr() + "/"; }
  // Closes the listener and its connections. Idempotent.
  void Stop() { server_->Close(); }

 private:
  explicit Inspector(std::shared_ptr<net::LocalServer> server) : server_(std::move(server)) {}
  std::shared_ptr<net::LocalServer> server_;
};

}  // namespace inspect
