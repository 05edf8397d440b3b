// A stream's receive buffer: a chain of blocks from a per-session pool, so a
// buffer holds only what has arrived and busy streams allocate nothing per frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace mux {

struct Block {
  Block* next = nullptr;
  std::uint32_t capacity = 0;
  std::uint32_t begin = 0;  // first unread byte
  std::uint32_t end = 0;    // one past the last written byte
  std::byte* data() { return reinterpret_cast<std::byte*>(this + 1); }
};

// Recycles blocks of a few fixed sizes; keeps a bounded number of free ones.
class BlockPool {
 public:
  static constexpr std::array<std::uint32_t, 5> kSizes = {1024, 4096, 16384, 65536, 262144};
  static constexpr std::size_t kMaxFreeBytesPerSize = 1024 * 1024;

  BlockPool() = default;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool();

  // A block of the smallest size that holds `want` bytes (the largest size
  // when none does).
  Block* Get(std::size_t want);
  void Put(Block* b);
  // Frees a block without a pool (the pool is gone).
  static void Free(Block* b);

 private:
  std::array<Block*, kSizes.size()> free_{};
  std::array<std::size_t, kSizes.size()> count_{};
};

// Bytes received for one stream and not yet read. Blocks come from a pool
// that the owner passes in (null: allocate and free directly).
class RecvBuffer {
 public:
  RecvBuffer() = default;
  RecvBuffer(const RecvBuffer&) = delete;
  RecvBuffer& operator=(const RecvBuffer&) = delete;
  ~RecvBuffer();

  std::size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  // Bytes buffered and not lent out.
  std::size_t Unlent() const { return size_ - lentSize_; }

  // Copies bytes in.
  void Append(std::span<const std::byte> data, BlockPool* pool);
  // Room at the end for a direct read of up to `want` bytes; Commit(n) then
  // makes n of them readable. While a direct read is outstanding the tail
  // block stays put (Read and Clear leave it in place).
  std::span<std::byte> Reserve(std::size_t want, BlockPool* pool);
  void Commit(std::size_t n);
  void SetFilling(bool f) { filling_ = f; }

  // Moves up to out.size() bytes out; returns how many.
  std::size_t Read(std::span<std::byte> out, BlockPool* pool);
  // Drops everything (except a tail block being filled or a lent block,
  // whose bytes are dropped but whose memory stays).
  void Clear(BlockPool* pool);

  // The first buffered bytes in place (those of the first block), for a
  // reader that passes them on without a copy; empty when nothing is
  // buffered. No Read may run until GiveBack ends the loan, and the block
  // stays put until then. GiveBack consumes the first `used` lent bytes
  // (none if a Clear dropped them meanwhile) and returns how many it did.
  std::span<const std::byte> Lend();
  std::size_t GiveBack(std::size_t used, BlockPool* pool);

 private:
  void release(Block* b, BlockPool* pool);
  bool pinned(const Block* b) const { return b == lent_ || (b == tail_ && filling_); }

  Block* head_ = nullptr;
  Block* tail_ = nullptr;
  std::size_t size_ = 0;
  bool filling_ = false;
  Block* lent_ = nullptr;
  std::size_t lentSize_ = 0;
  bool lentDropped_ = false;
};

}  // namespace mux
