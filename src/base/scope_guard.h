// Runs a function when a scope ends, however it ends: a return, an exception,
// or a coroutine destroyed while it waits.
#pragma once

#include <utility>

namespace base {

template <class F>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(F fn) : fn_(std::move(fn)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() { fn_(); }

 private:
  F fn_;
};

}  // namespace base
