// link_emu: a TCP relay that behaves like a long, fat link.
//
// It accepts connections on a loopback port and relays each one to a target,
// holding every byte for a fixed one-way delay and releasing it no faster
// than a rate limit (a token bucket), separately in each direction. Whatever
// is in flight is held in user space (bounded per direction), and the source
// is read as soon as it has data, so the relay's own socket buffers never act
// as a window: the only windows a transfer sees are those of the programs at
// either end, and their updates take the delayed way back like the data.
//
//   link_emu --listen 127.0.0.1:0 --to 127.0.0.1:7443 --delay 25ms --rate 1Gbit
//            [--delay-up D] [--delay-down D] [--rate-up R] [--rate-down R]
//            [--buffer 64MiB] [--addr-file PATH]
//
// "up" is from the side that connected to the relay towards the target,
// "down" the way back. Rates are per direction, in bit/s with an optional
// K/M/G prefix ("1Gbit", "800Mbit"), or 0 for no limit. Each connection
// prints one line to standard error when it ends: bytes each way and the
// most that was held at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// One receive or send moves at most this much; large enough that a few
// hundred MiB/s cost only a few thousand system calls per second.
constexpr std::size_t kMaxIO = 256 * 1024;
// Receives closer together than this share one time stamp, so that a stream
// of small reads cannot grow the list of marks without bound. Bytes leave at
// most this much early.
constexpr nanoseconds kMergeWindow = std::chrono::microseconds(20);

struct Settings {
  sockaddr_in listen{};
  sockaddr_in to{};
  nanoseconds delayUp{};
  nanoseconds delayDown{};
  double rateUp = 0;  // bytes per second; 0 means no limit
  double rateDown = 0;
  std::size_t buffer = 64u << 20;
  std::string addrFile;
};

void sleepUntil(Clock::time_point t) {
  const auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  // steady_clock is CLOCK_MONOTONIC on Linux.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// Sleeps that end on time on average: a timer in a virtual machine fires
// some 50 to 250 us late, so each sleep ends early by a running estimate of
// that lateness. Outliers (the machine was busy) do not move the estimate
// much; a byte leaves at most the estimate early.
class Waker {
 public:
  void sleepUntil(Clock::time_point t) {
    const auto target = t - early_;
    if (Clock::now() >= target) {
      return;
    }
    ::sleepUntil(target);
    const auto late = std::min<nanoseconds>(Clock::now() - target, kMaxEarly);
    early_ += (late - early_) / 8;
  }

 private:
  static constexpr nanoseconds kMaxEarly = std::chrono::microseconds(300);
  nanoseconds early_{};
};

// Releases bytes no faster than rate, in bursts of at most burst bytes.
class TokenBucket {
 public:
  explicit TokenBucket(double rate)
      : rate_(rate), burst_(std::max(64.0 * 1024, rate / 1000)), tokens_(burst_), last_(Clock::now()) {}

  // How many of want bytes may go now; waits until at least
  // min(want, minimum) may.
  std::size_t take(std::size_t want) {
    if (rate_ <= 0) {
      return want;
    }
    const double minimum = std::min<double>(static_cast<double>(want), 16 * 1024);
    for (;;) {
      const auto now = Clock::now();
      tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
      last_ = now;
      if (tokens_ >= minimum) {
        return std::min(want, static_cast<std::size_t>(tokens_));
      }
      sleepUntil(now +
                 std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>((minimum - tokens_) / rate_)));
    }
  }

  void spend(std::size_t n) {
    if (rate_ > 0) {
      tokens_ -= static_cast<double>(n);
    }
  }

 private:
  double rate_;
  double burst_;
  double tokens_;
  Clock::time_point last_;
};

// One direction of a relayed connection: a reader that moves bytes from its
// source into a ring as soon as they arrive, stamping them, and a writer that
// passes each byte on once its delay has run out and the rate allows.
class Pipe {
 public:
  Pipe(int from, int to, nanoseconds delay, double rate, std::size_t cap)
      : from_(from), to_(to), delay_(delay), bucket_(rate), cap_(cap), buf_(new char[cap]) {}

  void readLoop() {
    for (;;) {
      std::size_t off = 0;
      std::size_t room = 0;
      {
        std::unique_lock lock(mu_);
        space_.wait(lock, [&] { return stop_ || tail_ - head_ < cap_; });
        if (stop_) {
          return;
        }
        off = static_cast<std::size_t>(tail_ % cap_);
        room = static_cast<std::size_t>(std::min<std::uint64_t>({cap_ - (tail_ - head_), cap_ - off, kMaxIO}));
      }
      // The writer only touches bytes below tail_, so this region is ours.
      const ssize_t n = ::recv(from_, buf_.get() + off, room, 0);
      const auto now = Clock::now();
      if (n < 0 && errno == EINTR) {
        continue;
      }
      std::lock_guard lock(mu_);
      if (n <= 0) {  // end of data, or the source failed: pass on an end either way
        eof_ = true;
        eofAt_ = now;
        data_.notify_one();
        return;
      }
      tail_ += static_cast<std::size_t>(n);
      peak_ = std::max(peak_, tail_ - head_);
      if (!marks_.empty() && now - marks_.back().at < kMergeWindow) {
        marks_.back().end = tail_;
      } else {
        marks_.push_back({tail_, now});
      }
      data_.notify_one();
    }
  }

  void writeLoop() {
    for (;;) {
      std::uint64_t from = 0;
      std::size_t len = 0;
      {
        std::unique_lock lock(mu_);
        data_.wait(lock, [&] { return !marks_.empty() || eof_; });
        if (marks_.empty()) {  // everything delivered; the end goes on at its own time
          const auto at = eofAt_ + delay_;
          lock.unlock();
          waker_.sleepUntil(at);
          ::shutdown(to_, SHUT_WR);
          return;
        }
        const auto due = marks_.front().at + delay_;
        auto now = Clock::now();
        if (now < due) {
          lock.unlock();
          waker_.sleepUntil(due);
          lock.lock();
          now = std::max(Clock::now(), due);  // an early wake counts as on time
        }
        // Everything already due, up to one write's worth.
        std::uint64_t end = marks_.front().end;
        for (const auto& m : marks_) {
          if (m.at + delay_ > now || m.end - head_ > kMaxIO) {
            break;
          }
          end = m.end;
        }
        from = head_;
        len = static_cast<std::size_t>(std::min<std::uint64_t>({end - head_, cap_ - head_ % cap_, kMaxIO}));
      }
      len = bucket_.take(len);
      ssize_t w = ::send(to_, buf_.get() + from % cap_, len, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) {
        continue;
      }
      if (w <= 0) {  // the destination is gone: stop reading what can no longer go anywhere
        std::lock_guard lock(mu_);
        stop_ = true;
        space_.notify_one();
        ::shutdown(from_, SHUT_RD);
        return;
      }
      bucket_.spend(static_cast<std::size_t>(w));
      std::lock_guard lock(mu_);
      head_ += static_cast<std::size_t>(w);
      sent_ += static_cast<std::size_t>(w);
      while (!marks_.empty() && marks_.front().end <= head_) {
        marks_.pop_front();
      }
      space_.notify_one();
    }
  }

  std::uint64_t sent() const { return sent_; }
  std::uint64_t peak() const { return peak_; }

 private:
  struct Mark {
    std::uint64_t end;  // the bytes up to here (a running count) arrived at
    Clock::time_point at;
  };

  const int from_;
  const int to_;
  const nanoseconds delay_;
  TokenBucket bucket_;  // the writer's alone
  Waker waker_;         // the writer's alone
  const std::size_t cap_;
  std::unique_ptr<char[]> buf_;  // not zeroed: only pages that carry data are ever touched

  std::mutex mu_;
  std::condition_variable data_;   // the writer waits for bytes or the end
  std::condition_variable space_;  // the reader waits for room
  std::uint64_t head_ = 0;         // running count of bytes written on
  std::uint64_t tail_ = 0;         // running count of bytes read in
  std::deque<Mark> marks_;
  bool eof_ = false;
  Clock::time_point eofAt_{};
  bool stop_ = false;
  std::uint64_t sent_ = 0;
  std::uint64_t peak_ = 0;
};

void setNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::atomic<int> connections{0};

void relay(int visitor, const Settings& s) {
  const int id = ++connections;
  const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (target < 0 || ::connect(target, reinterpret_cast<const sockaddr*>(&s.to), sizeof s.to) != 0) {
    std::fprintf(stderr, "link_emu: conn %d: connect to target: %s\n", id, std::strerror(errno));
    if (target >= 0) {
      ::close(target);
    }
    ::close(visitor);
    return;
  }
  // Small messages (window updates, acknowledgements) must not wait for
  // more bytes here: the delay is the only thing this relay adds.
  setNoDelay(visitor);
  setNoDelay(target);
  Pipe up(visitor, target, s.delayUp, s.rateUp, s.buffer);
  Pipe down(target, visitor, s.delayDown, s.rateDown, s.buffer);
  {
    std::jthread a([&] { up.readLoop(); });
    std::jthread b([&] { up.writeLoop(); });
    std::jthread c([&] { down.readLoop(); });
    std::jthread d([&] { down.writeLoop(); });
  }
  ::close(visitor);
  ::close(target);
  std::fprintf(stderr, "link_emu: conn %d: up %llu bytes (at most %llu held), down %llu bytes (at most %llu held)\n",
               id, static_cast<unsigned long long>(up.sent()), static_cast<unsigned long long>(up.peak()),
               static_cast<unsigned long long>(down.sent()), static_cast<unsigned long long>(down.peak()));
}

// ---- command line -----------------------------------------------------------

std::optional<double> parseNumber(std::string_view text, std::string_view& rest) {
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || v < 0) {
    return std::nullopt;
  }
  rest = text.substr(static_cast<std::size_t>(p - text.data()));
  return v;
}

std::optional<nanoseconds> parseDelay(std::string_view text) {
  std::string_view unit;
  auto v = parseNumber(text, unit);
  if (!v) {
    return std::nullopt;
  }
  double scale = 0;
  if (unit == "us") {
    scale = 1e3;
  } else if (unit == "ms") {
    scale = 1e6;
  } else if (unit == "s") {
    scale = 1e9;
  } else if (unit.empty() && *v == 0) {
    scale = 1;
  } else {
    return std::nullopt;
  }
  return nanoseconds(static_cast<std::int64_t>(*v * scale));
}

// Bit/s text to bytes per second.
std::optional<double> parseRate(std::string_view text) {
  std::string_view unit;
  auto v = parseNumber(text, unit);
  if (!v) {
    return std::nullopt;
  }
  double scale = 1;
  if (!unit.empty() && (unit[0] == 'K' || unit[0] == 'k')) {
    scale = 1e3;
    unit.remove_prefix(1);
  } else if (!unit.empty() && unit[0] == 'M') {
    scale = 1e6;
    unit.remove_prefix(1);
  } else if (!unit.empty() && unit[0] == 'G') {
    scale = 1e9;
    unit.remove_prefix(1);
  }
  if (unit != "bit" && !(unit.empty() && *v == 0)) {
    return std::nullopt;
  }
  return *v * scale / 8;
}

std::optional<std::size_t> parseSize(std::string_view text) {
  std::string_view unit;
  auto v = parseNumber(text, unit);
  if (!v) {
    return std::nullopt;
  }
  double scale = 0;
  if (unit == "KiB") {
    scale = 1024;
  } else if (unit == "MiB") {
    scale = 1024.0 * 1024;
  } else if (unit == "GiB") {
    scale = 1024.0 * 1024 * 1024;
  } else {
    return std::nullopt;
  }
  const auto n = static_cast<std::size_t>(*v * scale);
  return n >= kMaxIO ? std::optional(n) : std::nullopt;
}

std::optional<sockaddr_in> parseAddr(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  const std::string host(text.substr(0, colon));
  unsigned port = 0;
  const auto ps = text.substr(colon + 1);
  auto [p, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  if (ec != std::errc{} || p != ps.data() + ps.size() || port > 65535 ||
      ::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    return std::nullopt;
  }
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

int usage(const char* why) {
  if (why != nullptr) {
    std::fprintf(stderr, "link_emu: %s\n", why);
  }
  std::fprintf(stderr,
               "usage: link_emu --listen HOST:PORT --to HOST:PORT [--delay D] [--delay-up D] [--delay-down D]\n"
               "                [--rate R] [--rate-up R] [--rate-down R] [--buffer SIZE] [--addr-file PATH]\n"
               "  D: one-way delay (25ms, 500us, 0); R: bit/s per direction (1Gbit, 800Mbit, 0 = no limit);\n"
               "  SIZE: most bytes held per direction (64MiB)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  bool haveListen = false;
  bool haveTo = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "-h" || flag == "--help") {
      return usage(nullptr);
    }
    if (i + 1 >= argc) {
      return usage("every flag takes a value");
    }
    const std::string_view v = argv[++i];
    bool ok = true;
    if (flag == "--listen") {
      auto a = parseAddr(v);
      ok = haveListen = a.has_value();
      s.listen = a.value_or(sockaddr_in{});
    } else if (flag == "--to") {
      auto a = parseAddr(v);
      ok = haveTo = a.has_value();
      s.to = a.value_or(sockaddr_in{});
    } else if (flag == "--delay" || flag == "--delay-up" || flag == "--delay-down") {
      auto d = parseDelay(v);
      ok = d.has_value();
      if (ok && flag != "--delay-down") {
        s.delayUp = *d;
      }
      if (ok && flag != "--delay-up") {
        s.delayDown = *d;
      }
    } else if (flag == "--rate" || flag == "--rate-up" || flag == "--rate-down") {
      auto r = parseRate(v);
      ok = r.has_value();
      if (ok && flag != "--rate-down") {
        s.rateUp = *r;
      }
      if (ok && flag != "--rate-up") {
        s.rateDown = *r;
      }
    } else if (flag == "--buffer") {
      auto n = parseSize(v);
      ok = n.has_value();
      s.buffer = n.value_or(0);
    } else if (flag == "--addr-file") {
      s.addrFile = v;
    } else {
      return usage(("unknown flag " + std::string(flag)).c_str());
    }
    if (!ok) {
      return usage(("bad value for " + std::string(flag) + ": " + std::string(v)).c_str());
    }
  }
  if (!haveListen || !haveTo) {
    return usage("--listen and --to are required");
  }
  // Sleeps end on time to the microsecond instead of the default 50 us slack.
  ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  std::signal(SIGPIPE, SIG_IGN);
  // Asked to stop, a relay has nothing to finish: end at once, and cleanly.
  std::signal(SIGTERM, [](int) { std::_Exit(0); });

  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ls < 0 || ::bind(ls, reinterpret_cast<const sockaddr*>(&s.listen), sizeof s.listen) != 0 ||
      ::listen(ls, 128) != 0) {
    std::fprintf(stderr, "link_emu: listen: %s\n", std::strerror(errno));
    return 1;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&bound), &len);
  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &bound.sin_addr, host, sizeof host);
  const std::string addr = std::string(host) + ":" + std::to_string(ntohs(bound.sin_port));
  if (!s.addrFile.empty()) {
    // Written whole under another name first, so a reader never sees half of it.
    const std::string tmp = s.addrFile + ".tmp";
    std::ofstream(tmp) << addr << "\n";
    if (std::rename(tmp.c_str(), s.addrFile.c_str()) != 0) {
      std::fprintf(stderr, "link_emu: write %s: %s\n", s.addrFile.c_str(), std::strerror(errno));
      return 1;
    }
  }
  for (;;) {
    const int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      if (errno == EMFILE || errno == ENFILE) {  // out of descriptors: let some connections end
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      std::fprintf(stderr, "link_emu: accept: %s\n", std::strerror(errno));
      return 1;
    }
    std::thread([c, &s] { relay(c, s); }).detach();
  }
}
