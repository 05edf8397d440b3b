// Helpers over ByteStream.
#include "base/stream.h"

namespace base {

asio::awaitable<void> ByteStream::WaitReadable() { co_return; }

asio::awaitable<Error> ReadFull(ByteStream& s, std::span<std::byte> buf) {
  std::size_t got = 0;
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
