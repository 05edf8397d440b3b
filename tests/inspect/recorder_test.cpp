/*
 * Runs Recorder::Forward between two in-memory pipes, one towards the visitor and one towards the
 * local service, and checks what comes out at both far ends. The HTTP test also looks at the
 * stored exchanges and their log lines. The TCP test has no store and looks at the single line
 * logged for the connection. In both, the senders and the forwarding run as separate coroutines on
 * one io_context while the test body reads.
 */
#include "inspect/recorder.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/as_value.h"
#include "support/pipe.h"
#include "support/run.h"
#include "support/wait.h"

namespace inspect {
namespace {

using testing_support::Eventually;
using testing_support::MakePipe;
using testing_support::RunCoro;

// Reads until ReadSome fails, whatever the reason, and returns what arrived up to then; an orderly
// end and a reset look the same to the caller.
asio::awaitable<std::string> readAll(base::ByteStream& s) {
  std::string out;
  std::array<std::byte, 1000> buf;
  for (;;) {
    auto n = co_await s.ReadSome(buf);
    if (!n) {
      co_return out;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// Takes a reference and a view, so stream and text must outlive the coroutine, which the tests
// start detached. With end false the direction stays open after the text.
asio::awaitable<void> send(base::ByteStream& s, std::string_view text, bool end) {
  base::Ignore(co_await s.Write(std::as_bytes(std::span(text.data(), text.size()))));
  if (end) {
    base::Ignore(s.CloseWrite());
  }
}

struct Logged {
  std::shared_ptr<std::string> text = std::make_shared<std::string>();
  // text is declared first because this initialiser copies its pointer into the log sink. The
  // fixed clock gives each record the same time.
  std::shared_ptr<base::Logger> logger = std::make_shared<base::Logger>(
      base::Logger::Format::Text, base::Level::Info, [t = text](std::string_view rec) { *t += rec; },
      [] { return std::chrono::system_clock::time_point{}; });
};

// The visitor's and the service's bytes pass unchanged, in pieces through a
// small pipe, while the exchanges are recorded and logged.
TEST(Recorder, PassesBytesUnchangedAndRecords) {
  asio::io_context ioc;
  auto store = std::make_shared<Store>();
  Logged log;
  auto rec = std::make_shared<Recorder>(TunnelInfo{"web", true, "127.0.0.1:1"}, store, log.logger);
  const std::string request =
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nContent-Length: 300\r\n\r\n" + std::string(300, 'q');
  const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n0\r\n\r\n";
  using Seen = std::pair<std::string, std::string>;
  auto [got, served] = RunCoro(ioc, [&](asio::any_io_executor ex) -> asio::awaitable<Seen> {
    auto [visitor, stream] = MakePipe(ex, 7);
    auto [local, service] = MakePipe(ex, 7);
    bool done = false;
    // The completion handler writes to done, a local of this coroutine, so the coroutine has to
    // wait for it before returning.
    asio::co_spawn(ex, rec->Forward(nullptr, *local, *stream, nullptr, "203.0.113.1"),
                   [&](std::exception_ptr, base::Error) { done = true; });
    asio::co_spawn(ex, send(*visitor, request, true), asio::detached);
    asio::co_spawn(ex, send(*service, response, true), asio::detached);
    // The visitor's side is not read until the service has received the whole request. That works
    // only if the directions don't wait for each other, as the response is meanwhile stuck in the
    // small pipe.
    auto atService = co_await readAll(*service);
    auto atVisitor = co_await readAll(*visitor);
    EXPECT_TRUE(co_await Eventually([&done] { return done; })) << "the forwarding did not end";
    co_return Seen{atVisitor, atService};
  });
  EXPECT_EQ(served, request);
  EXPECT_EQ(got, response);
  const auto items = store->List(0, "");
  ASSERT_EQ(items.size(), 2u);
  // The list is newest first, so the POST precedes the GET.
  EXPECT_EQ(items[0]->target, "/b");
  EXPECT_EQ(items[0]->responseBody.captured, "hello");
  EXPECT_EQ(items[0]->requestBody.size, 300u);
  EXPECT_EQ(items[1]->state, State::Complete);
  EXPECT_EQ(items[1]->remoteAddr, "203.0.113.1");
  EXPECT_NE(log.text->find("msg=\"http request\" tunnel=web remote=203.0.113.1 method=GET target=/a status=200 "
                           "bytes_in=0 bytes_out=2 duration="),
            std::string::npos)
      << *log.text;
  // 15 is the chunked body as sent: 3 bytes for the size line, 7 for "hello" and its line end, 5
  // for the last chunk. The captured text above holds just "hello".
  EXPECT_NE(log.text->find("method=POST target=/b status=201 bytes_in=300 bytes_out=15"), std::string::npos)
      << *log.text;
}

// A tcp tunnel's connection is logged with its bytes and how it ended.
TEST(Recorder, LogsTCPConnectionsAndHowTheyEnd) {
  for (const bool serviceResets : {false, true}) {
    SCOPED_TRACE(serviceResets ? "the service resets" : "both sides end");
    asio::io_context ioc;
    Logged log;
    // This tunnel is not inspected, so it gets by without a store.
    auto rec = std::make_shared<Recorder>(TunnelInfo{"ssh", false, "127.0.0.1:22"}, nullptr, log.logger);
    EXPECT_FALSE(rec->Inspected());
    RunCoro(ioc, [&](asio::any_io_executor ex) -> asio::awaitable<bool> {
      auto [visitor, stream] = MakePipe(ex);
      auto [local, service] = MakePipe(ex);
      asio::co_spawn(ex, send(*visitor, "abc", true), asio::detached);
      // In the reset case the service doesn't close its side, which leaves the abort as what ends
      // the connection.
      asio::co_spawn(ex, send(*service, "hello", !serviceResets), asio::detached);
      bool done = false;
      asio::co_spawn(ex, rec->Forward(nullptr, *local, *stream, nullptr, "198.51.100.2:5"),
                     [&](std::exception_ptr, base::Error) { done = true; });
      if (serviceResets) {
        // Once both directions have carried their bytes.
        std::array<std::byte, 5> hello;
        // Asks for exactly five bytes, since in this case no end of stream follows "hello".
        EXPECT_FALSE(co_await base::ReadFull(*visitor, hello));
        EXPECT_EQ(co_await readAll(*service), "abc");
        base::Ignore(service->Abort());
      }
      EXPECT_TRUE(co_await Eventually([&done] { return done; })) << "the forwarding did not end";
      co_return true;
    });
    // Raw bytes in each direction: "abc" in and "hello" out, the same for both endings.
    EXPECT_NE(log.text->find("msg=\"connection closed\" tunnel=ssh remote=198.51.100.2:5 bytes_in=3 bytes_out=5 "),
              std::string::npos)
        << *log.text;
    EXPECT_NE(log.text->find(serviceResets ? " end=reset" : " end=closed"), std::string::npos) << *log.text;
  }
}

}  // namespace
}  // namespace inspect
