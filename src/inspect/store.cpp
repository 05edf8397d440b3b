// The bounded store of exchanges.
#include "inspect/store.h"

namespace inspect {

std::shared_ptr<Exchange> Store::Add(std::string tunnel, std::string remoteAddr,
                                     std::optional<std::uint64_t> replayOf) {
  auto ex = std::make_shared<Exchange>();
  ex->seq = next_++;
  ex->tunnel = std::move(tunnel);
  ex->remoteAddr = std::move(remoteAddr);
  ex->replayOf = replayOf;
  ex->startedAt = std::chrono::system_clock::now();
  ex->startMono = base::Clock::now();
  const auto counted = ex->CapturedBytes();
  items_.push_back({ex, counted});
  bytes_ += counted;
  // Can push out older records but not this one, since evict leaves the newest in place.
  evict();
  return ex;
}

void Store::Changed(const Exchange& ex) {
  auto* e = find(ex.seq);
  // An evicted or cleared record may still be growing in its stream; it is no longer counted, so
  // its changes are ignored.
  if (e == nullptr || e->ex.get() != &ex) {
    return;
  }
  const auto counted = ex.CapturedBytes();
  // Swaps the old share for the new: a total of 1000 with an entry going from 200 to 500 becomes
  // 1300.
  bytes_ = bytes_ - e->counted + counted;
  e->counted = counted;
  evict();
}

void Store::evict() {
  // Drops the oldest first. The last entry stays even when it alone exceeds maxBytes.
  while (items_.size() > 1 && (items_.size() > limits_.maxExchanges || bytes_ > limits_.maxBytes)) {
    bytes_ -= items_.front().counted;
    items_.pop_front();
  }
}

Store::Entry* Store::find(std::uint64_t seq) {
  // Numbers are given out one by one and leave from the front only, so the
  // entries hold a run without gaps.
  if (items_.empty() || seq < items_.front().ex->seq || seq - items_.front().ex->seq >= items_.size()) {
    return nullptr;
  }
  return &items_[seq - items_.front().ex->seq];
}

std::vector<std::shared_ptr<const Exchange>> Store::List(std::size_t limit, std::string_view tunnel) const {
  std::vector<std::shared_ptr<const Exchange>> out;
  // Newest first; a limit of 0 means no limit, and only matching entries count towards it.
  for (auto it = items_.rbegin(); it != items_.rend() && (limit == 0 || out.size() < limit); ++it) {
    if (tunnel.empty() || it->ex->tunnel == tunnel) {
      out.push_back(it->ex);
    }
  }
  return out;
}

std::shared_ptr<const Exchange> Store::Find(std::uint64_t seq) const {
  auto* e = const_cast<Store*>(this)->find(seq);
  return e ? e->ex : nullptr;
}

void Store::Clear() {
  // next_ is kept, so numbers are not reused after clearing.
  items_.clear();
  bytes_ = 0;
}

}  // namespace inspect
