// An in-memory, connected pair of byte streams on one executor: what one end
// writes the other reads. Used to drive protocol code without sockets.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>

#include "base/stream.h"

namespace testing_support {

// capacity bounds the bytes buffered per direction; a writer waits while the
// buffer is full (which lets tests observe back-pressure and write deadlines).
std::pair<std::unique_ptr<base::ByteStream>, std::unique_ptr<base::ByteStream>> MakePipe(
    const asio::any_io_executor& ex, std::size_t capacity = std::numeric_limits<std::size_t>::max());

}  // namespace testing_support
