// A stand-in for a system resolver that never answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "net/resolve.h"
#include "support/wait.h"

namespace net::testing {

// A resolver that answers nothing until released, in place of the system's
// while alive. Counts the lookups it was asked for, by name. Releases them
// and waits for their threads to end when destroyed, so that no lookup of
// one test holds a place of the next.
class HangingResolver {
 public:
  using Endpoints = std::vector<asio::ip::tcp::endpoint>;

  // Released, every lookup answers 192.0.2.7:443.
  HangingResolver() {
    previous_ = detail::SetLookup([s = state_](const std::string& host, const std::string&) -> base::Result<Endpoints> {
      std::unique_lock lock(s->mu);
      ++s->asked[host];
      s->changed.notify_all();
      s->changed.wait(lock, [&] { return s->released; });
      return Endpoints{asio::ip::tcp::endpoint(asio::ip::make_address("192.0.2.7"), 443)};
    });
  }
  ~HangingResolver() {
    Release();
    const bool ended =
        testing_support::BlockingEventually([] { return detail::LookupsUnderWay() == 0; }, std::chrono::seconds(10));
    EXPECT_TRUE(ended) << "lookups outlived their answer";
    detail::SetLookup(std::move(previous_));
  }
  HangingResolver(const HangingResolver&) = delete;
  HangingResolver& operator=(const HangingResolver&) = delete;

  void Release() {
    std::lock_guard lock(state_->mu);
    state_->released = true;
    state_->changed.notify_all();
  }
  // How often the lookup of host was started, once it was at least once
  // (a thread starts a moment after its lookup is under way).
  int Asked(const std::string& host) {
    std::unique_lock lock(state_->mu);
    state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->asked[host] > 0; });
    return state_->asked[host];
  }
  bool EverAsked(const std::string& host) {
    std::lock_guard lock(state_->mu);
    return state_->asked.contains(host);
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    bool released = false;
    std::map<std::string, int> asked;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  detail::LookupFunction previous_;
};

}  // namespace net::testing
