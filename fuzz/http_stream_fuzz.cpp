// Feeds arbitrary traffic to the inspector's stream parser. The input is
// split at NUL bytes into pieces that go, in turn, from the visitor and from
// the service. Every input must end without a crash; every record opened is
// finished exactly once; a body never keeps more than the cap, nor more than
// was sent; and feeding the same pieces byte by byte gives the same records.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "check.h"
#include "inspect/http_parser.h"

namespace {

constexpr std::size_t kCap = 64;

class Sink : public inspect::ParserSink {
 public:
  std::shared_ptr<inspect::Exchange> Open() override {
    auto ex = std::make_shared<inspect::Exchange>();
    ex->seq = all.size() + 1;
    all.push_back(ex);
    return ex;
  }
  void Changed(inspect::Exchange&) override {}
  void Finished(inspect::Exchange& ex) override {
    fuzz::Require(finished.insert(ex.seq).second, "a record finished twice");
    fuzz::Require(ex.state != inspect::State::Pending, "a record finished pending");
  }
  std::vector<std::shared_ptr<inspect::Exchange>> all;
  std::set<std::uint64_t> finished;
};

void checkBody(const inspect::Body& b) {
  fuzz::Require(b.captured.size() <= kCap, "more captured than the cap");
  fuzz::Require(b.captured.size() <= b.size, "more captured than sent");
  fuzz::Require(!b.truncated || b.captured.size() == kCap, "truncated before the cap");
}

std::string summary(const inspect::Exchange& ex) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", ex.method, ex.target, ex.status.value_or(-1),
                     inspect::StateName(ex.state), ex.requestBody.size, ex.requestBody.captured, ex.responseBody.size,
                     ex.responseBody.captured, ex.requestHeaders.size(), ex.responseHeaders.size());
}

std::vector<std::string> run(const std::vector<std::string_view>& pieces, bool bytewise, bool clean) {
  Sink sink;
  inspect::StreamParser p(sink, {.bodyCap = kCap, .maxHead = 512});
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto bytes = std::as_bytes(std::span(pieces[i].data(), pieces[i].size()));
    for (std::size_t at = 0; at < bytes.size(); at += bytewise ? 1 : bytes.size()) {
      const auto part = bytes.subspan(at, bytewise ? 1 : bytes.size());
      i % 2 == 0 ? p.Request(part) : p.Response(part);
    }
  }
  p.Finish(clean);
  std::vector<std::string> out;
  for (const auto& ex : sink.all) {
    fuzz::Require(sink.finished.contains(ex->seq), "a record never finished");
    checkBody(ex->requestBody);
    checkBody(ex->responseBody);
    out.push_back(summary(*ex));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16 * 1024) {
    return 0;  // byte-by-byte runs are quadratic in nothing, but keep them quick
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> pieces;
  for (std::size_t from = 0;;) {
    const auto nul = text.find('\0', from);
    pieces.push_back(text.substr(from, nul == std::string_view::npos ? std::string_view::npos : nul - from));
    if (nul == std::string_view::npos) {
      break;
    }
    from = nul + 1;
  }
  const bool clean = size % 2 == 0;
  fuzz::Require(run(pieces, false, clean) == run(pieces, true, clean), "the records depend on how bytes arrive");
  return 0;
}
