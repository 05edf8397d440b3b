// The inspector's store: the latest exchanges, bounded in number and in
// captured bytes, the oldest evicted first. Loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inspect/exchange.h"

namespace inspect {

struct StoreLimits {
  std::size_t maxExchanges = 1000;
  std::size_t maxBytes = 32 * 1024 * 1024;  // heads and captured bodies
};

class Store {
 public:
  explicit Store(StoreLimits limits = {}) : limits_(limits) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A new pending record, the newest, with its number and start times set.
  // The oldest records go when the bounds are passed; the newest stays.
  std::shared_ptr<Exchange> Add(std::string tunnel, std::string remoteAddr, std::optional<std::uint64_t> replayOf);
  // Counts the record's bytes again after they grew; evicts as Add does.
  // A record no longer stored is ignored.
  void Changed(const Exchange& ex);

  // Newest first, at most limit (0: all), only the tunnel's when not empty.
  std::vector<std::shared_ptr<const Exchange>> List(std::size_t limit, std::string_view tunnel) const;
  // nullptr when no record has that number (never had, evicted, cleared).
  std::shared_ptr<const Exchange> Find(std::uint64_t seq) const;
  // Forgets every record; numbers are never given out twice.
  void Clear();

  std::size_t Size() const { return items_.size(); }
  std::size_t Bytes() const { return bytes_; }

 private:
  struct Entry {
    std::shared_ptr<Exchange> ex;
    std::size_t counted = 0;
  };
  Entry* find(std::uint64_t seq);
  void evict();

  StoreLimits limits_;
  std::deque<Entry> items_;  // oldest first, numbers rising by one
  std::size_t bytes_ = 0;
  std::uint64_t next_ = 1;
};

}  // namespace inspect
