// The incremental HTTP/1 parser of one forwarded stream: fed the bytes of
// both directions as they pass, in pieces of any size, it produces the
// stream's exchanges (keep-alive, pipelining, interim 1xx answers, bodies by
// length, chunked or until the close) and stops at an upgrade or at bytes
// that are no HTTP/1. It never changes what it is fed; it copies the heads
// and at most the capped prefix of each body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "inspect/exchange.h"

namespace inspect {

// Where the exchanges of a stream go. Called on the loop thread, from
// inside the parser's calls.
class ParserSink {
 public:
  virtual ~ParserSink() = default;
  // A request has begun (its first byte has passed): a new pending record,
  // with its start times set by the sink.
  virtual std::shared_ptr<Exchange> Open() = 0;
  // The record's heads or captured bodies grew.
  virtual void Changed(Exchange& ex) = 0;
  // The record has ended for good; called once per record.
  virtual void Finished(Exchange& ex) = 0;
};

struct ParserLimits {
  // Captured per body; the rest is counted only.
  std::size_t bodyCap = 64 * 1024;
  // A head longer than this is taken for something that is not HTTP.
  std::size_t maxHead = 64 * 1024;
};

class StreamParser {
 public:
  StreamParser(ParserSink& sink, ParserLimits limits);
  StreamParser(const StreamParser&) = delete;
  StreamParser& operator=(const StreamParser&) = delete;

  // Bytes from the visitor to the service, and back.
  void Request(std::span<const std::byte> data);
  void Response(std::span<const std::byte> data);
  // The stream is over. clean: both directions ended with a real end of
  // data; a response that runs until the close is then complete. Anything
  // still under way ends aborted (or stays upgraded). Idempotent.
  void Finish(bool clean);
  // Nothing more will be parsed (upgraded, unparsed or finished): feeding
  // more is allowed and does nothing.
  bool Done() const { return done_; }

 private:
  enum class Phase { Head, Body, Held };
  // How a message's body ends, and where its decoding stands.
  struct Framing {
    enum class Kind { None, Length, Chunked, UntilClose } kind = Kind::None;
    std::uint64_t remaining = 0;  // Length: body bytes; Chunked: of the current chunk
    enum class Chunk { Size, Data, DataEnd, Trailer } chunk = Chunk::Size;
    std::string line;  // a chunk-size or trailer line so far
  };
  struct Dir {
    Phase phase = Phase::Head;
    std::string head;
    Framing framing;
    std::shared_ptr<Exchange> ex;  // the exchange whose message is being read
    std::string held;              // bytes kept back until they can be placed
  };

  void request(std::string_view data);
  void response(std::string_view data);
  // Takes head bytes from data; true once the head is whole (then data
  // holds what follows it).
  bool takeHead(Dir& d, std::string_view& data);
  void requestHead();
  void requestEnded();
  void responseHead();
  // Feeds body bytes; returns how many of data belonged to the body, and
  // sets ended when the body is complete.
  std::size_t body(Dir& d, Body& b, std::string_view data, bool& ended);
  void capture(Exchange& ex, Body& b, std::string_view decoded);
  // How a message with these headers is framed (a request without length
  // has no body, a response runs until the close); false when its lengths
  // are malformed or disagree.
  bool framingFrom(const net::http1::Headers& headers, bool request, Framing& f);
  void responseComplete();
  void finish(Exchange& ex, State state);
  // Ends inspection of the stream; what is under way ends in state rest.
  void stop(State rest);
  void unparsed() { stop(State::Unparsed); }

  ParserSink& sink_;
  ParserLimits limits_;
  Dir req_;
  Dir resp_;
  // Exchanges whose request head has passed and whose response has not
  // begun, in order (pipelining).
  std::deque<std::shared_ptr<Exchange>> waiting_;
  // Every exchange opened and not yet finished.
  std::vector<std::shared_ptr<Exchange>> open_;
  // The request that asked for an upgrade (or was a CONNECT), until its
  // answer: what the visitor sends after it may be another protocol, so it
  // is held until the answer says.
  std::shared_ptr<Exchange> upgradeEx_;
  bool done_ = false;
};

}  // namespace inspect
