// Helpers over ByteStream.
#include "base/stream.h"

#include <vector>

namespace base {

// Gives streams their default waiting and gathered writing, and builds exact-length reads from
// repeated ReadSome calls.
asio::awaitable<void> ByteStream::WaitReadable() { co_return; }

asio::awaitable<Error> ByteStream::WriteV(std::span<const std::span<const std::byte>> pieces) {
  // The copy is complete before Write can suspend, and it lives in this coroutine's frame until
  // Write ends.
  std::vector<std::byte> all;
  for (const auto& p : pieces) {
    all.insert(all.end(), p.begin(), p.end());
  }
  co_return co_await Write(all);
}

asio::awaitable<Error> ReadFull(ByteStream& s, std::span<std::byte> buf) {
  std::size_t got = 0;
  // An empty buffer succeeds without touching the stream, which keeps ReadSome's rule that its
  // buffer is not empty.
  while (got < buf.size()) {
    auto n = co_await s.ReadSome(buf.subspan(got));
    if (!n) {
      if (Is(n.error(), ErrEOF) && got > 0) {
        co_return ErrUnexpectedEOF;
      }
      co_return n.error();
    }
    got += *n;
  }
  co_return Error{};
}

}  // namespace base
