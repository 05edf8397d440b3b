#include "inspect/store.h"

#include <gtest/gtest.h>

namespace inspect {
namespace {

std::vector<std::uint64_t> seqs(const Store& s, std::size_t limit = 0, std::string_view tunnel = "") {
  std::vector<std::uint64_t> out;
  for (const auto& ex : s.List(limit, tunnel)) {
    out.push_back(ex->seq);
  }
  return out;
}

TEST(Store, EvictsTheOldestBeyondTheCount) {
  Store s({.maxExchanges = 3});
  for (int i = 0; i < 5; ++i) {
    s.Add(i % 2 ? "odd" : "even", "", std::nullopt);
  }
  EXPECT_EQ(seqs(s), (std::vector<std::uint64_t>{5, 4, 3}));  // newest first
  EXPECT_EQ(seqs(s, 2), (std::vector<std::uint64_t>{5, 4}));
  EXPECT_EQ(seqs(s, 0, "odd"), (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(s.Find(2), nullptr);
  ASSERT_NE(s.Find(3), nullptr);
  EXPECT_EQ(s.Find(3)->tunnel, "even");
}

// Bytes are counted as the records grow; a record evicted while it still
// grows no longer counts, and the newest stays even when it alone is over.
TEST(Store, EvictsTheOldestBeyondTheBytes) {
  Store s({.maxBytes = 100});
  auto a = s.Add("t", "", std::nullopt);
  a->requestBody.captured.assign(60, 'a');
  s.Changed(*a);
  const auto one = s.Bytes();
  EXPECT_EQ(one, a->CapturedBytes());
  auto b = s.Add("t", "", std::nullopt);
  b->responseBody.captured.assign(30, 'b');
  s.Changed(*b);
  EXPECT_EQ(s.Size(), 2u);
  b->responseBody.captured.append(30, 'b');
  s.Changed(*b);
  EXPECT_EQ(seqs(s), (std::vector<std::uint64_t>{b->seq}));
  EXPECT_EQ(s.Bytes(), b->CapturedBytes());

  a->requestBody.captured.append(1000, 'a');  // the parser still holds it
  s.Changed(*a);
  EXPECT_EQ(s.Bytes(), b->CapturedBytes());

  b->responseBody.captured.append(500, 'b');
  s.Changed(*b);
  EXPECT_EQ(s.Size(), 1u) << "the newest record stays";
}

TEST(Store, ClearForgetsButNeverReusesNumbers) {
  Store s;
  s.Add("t", "", std::nullopt);
  auto second = s.Add("t", "", 1);
  s.Clear();
  EXPECT_EQ(s.Size(), 0u);
  EXPECT_EQ(s.Bytes(), 0u);
  EXPECT_EQ(s.Find(second->seq), nullptr);
  s.Changed(*second);  // gone: ignored
  EXPECT_EQ(s.Bytes(), 0u);
  EXPECT_EQ(s.Add("t", "", std::nullopt)->seq, 3u);
}

}  // namespace
}  // namespace inspect
