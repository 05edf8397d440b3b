// The completion token of every coroutine wait: results come back as a tuple
// (error code first), so a failed or cancelled operation never throws.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace base {

inline constexpr auto kAsValue = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace base
