// Receive buffers and their block pool.
#include "mux/buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace mux {

namespace {

// Keeps received bytes in a singly linked chain of blocks, filled at the tail and drained from the
// head. Reserve and Commit add bytes in place, Append copies through that pair, and Read copies
// out and releases drained blocks. Lend and GiveBack expose the head block without a copy instead.
// A lent block, or a tail being filled, stays in the chain even when empty, because someone still
// holds a pointer into it. Released blocks go to BlockPool's per-size free lists, or straight to
// the heap without a pool.
std::size_t sizeIndex(std::size_t want) {
  for (std::size_t i = 0; i < BlockPool::kSizes.size(); ++i) {
    if (want <= BlockPool::kSizes[i]) {
      return i;
    }
  }
  return BlockPool::kSizes.size() - 1;
}

Block* allocate(std::uint32_t capacity) {
  // Header and payload share one allocation: data() points just past the header, so a single
  // delete releases both.
  void* p = ::operator new(sizeof(Block) + capacity);
  auto* b = new (p) Block;
  b->capacity = capacity;
  return b;
}

}  // namespace

BlockPool::~BlockPool() {
  for (auto* head : free_) {
    while (head != nullptr) {
      auto* next = head->next;
      Free(head);
      head = next;
    }
  }
}

Block* BlockPool::Get(std::size_t want) {
  const auto i = sizeIndex(want);
  if (free_[i] == nullptr) {
    return allocate(kSizes[i]);
  }
  Block* b = free_[i];
  free_[i] = b->next;
  --count_[i];
  b->next = nullptr;
  b->begin = b->end = 0;
  return b;
}

void BlockPool::Put(Block* b) {
  const auto i = sizeIndex(b->capacity);
  // Only exact pool sizes are kept, up to 1 MiB per size: four free blocks of 262144 bytes, and a
  // fifth is freed.
  if (kSizes[i] != b->capacity || (count_[i] + 1) * kSizes[i] > kMaxFreeBytesPerSize) {
    Free(b);
    return;
  }
  b->next = free_[i];
  free_[i] = b;
  ++count_[i];
}

void BlockPool::Free(Block* b) {
  b->~Block();
  ::operator delete(static_cast<void*>(b));
}

RecvBuffer::~RecvBuffer() {
  // Nothing can be in flight into or out of a buffer being destroyed.
  lent_ = nullptr;
  filling_ = false;
  Clear(nullptr);
}

void RecvBuffer::release(Block* b, BlockPool* pool) {
  if (pool != nullptr) {
    pool->Put(b);
  } else {
    BlockPool::Free(b);
  }
}

std::span<std::byte> RecvBuffer::Reserve(std::size_t want, BlockPool* pool) {
  // A full tail gets a successor rather than growing, so bytes already stored never move. A tail
  // with any room left is used first, even if that is less than `want`.
  if (tail_ == nullptr || tail_->end == tail_->capacity) {
    Block* b = pool != nullptr ? pool->Get(want) : allocate(BlockPool::kSizes[sizeIndex(want)]);
    if (tail_ != nullptr) {
      tail_->next = b;
    } else {
      head_ = b;
    }
    tail_ = b;
  }
  const std::size_t room = tail_->capacity - tail_->end;
  return {tail_->data() + tail_->end, std::min(room, want)};
}

void RecvBuffer::Commit(std::size_t n) {
  // n must not exceed the span Reserve returned; nothing here checks it.
  tail_->end += static_cast<std::uint32_t>(n);
  size_ += n;
}

void RecvBuffer::Append(std::span<const std::byte> data, BlockPool* pool) {
  // One pass may not suffice: 300000 bytes into an empty buffer fill a 262144 block, then put
  // 37856 into a 65536 one.
  while (!data.empty()) {
    auto room = Reserve(data.size(), pool);
    std::memcpy(room.data(), data.data(), room.size());
    Commit(room.size());
    data = data.subspan(room.size());
  }
}

std::size_t RecvBuffer::Read(std::span<std::byte> out, BlockPool* pool) {
  std::size_t done = 0;
  while (done < out.size() && head_ != nullptr) {
    Block* b = head_;
    const std::size_t n = std::min<std::size_t>(out.size() - done, b->end - b->begin);
    std::memcpy(out.data() + done, b->data() + b->begin, n);
    b->begin += static_cast<std::uint32_t>(n);
    done += n;
    if (b->begin < b->end) {
      break;
    }
    if (b == tail_ && filling_) {
      break;  // the target of a direct read in flight: keep it
    }
    head_ = b->next;
    if (head_ == nullptr) {
      tail_ = nullptr;
    }
    release(b, pool);
  }
  size_ -= done;
  return done;
}

void RecvBuffer::Clear(BlockPool* pool) {
  Block* keep = nullptr;
  Block* keepTail = nullptr;
  for (Block* b = head_; b != nullptr;) {
    Block* next = b->next;
    // At most two blocks survive, the lent one and the tail being filled, relinked in their old
    // order.
    if (pinned(b)) {
      // Its memory is in use by a read or a loan: drop only its bytes.
      b->begin = b->end;
      b->next = nullptr;
      (keepTail != nullptr ? keepTail->next : keep) = b;
      keepTail = b;
    } else {
      release(b, pool);
    }
    b = next;
  }
  head_ = keep;
  tail_ = keepTail;
  size_ = 0;
  lentSize_ = 0;
  if (lent_ != nullptr) {
    lentDropped_ = true;
  }
}

std::span<const std::byte> RecvBuffer::Lend() {
  if (head_ == nullptr || head_->begin == head_->end) {
    return {};
  }
  lent_ = head_;
  lentDropped_ = false;
  lentSize_ = head_->end - head_->begin;
  return {head_->data() + head_->begin, lentSize_};
}

std::size_t RecvBuffer::GiveBack(std::size_t used, BlockPool* pool) {
  Block* b = lent_;
  if (b == nullptr) {
    return 0;
  }
  lent_ = nullptr;
  lentSize_ = 0;
  // Nothing reads during a loan and Clear keeps the lent block first, so it
  // is still the head.
  std::size_t n = 0;
  // After a Clear, the block may already hold newer bytes the borrower never saw, so `used` must
  // not consume them.
  if (!lentDropped_) {
    n = std::min<std::size_t>(used, b->end - b->begin);
    b->begin += static_cast<std::uint32_t>(n);
    size_ -= n;
  }
  lentDropped_ = false;
  // With lent_ reset above, only a read filling this block can still pin it.
  if (b->begin == b->end && !pinned(b)) {
    head_ = b->next;
    if (head_ == nullptr) {
      tail_ = nullptr;
    }
    release(b, pool);
  }
  return n;
}

}  // namespace mux
