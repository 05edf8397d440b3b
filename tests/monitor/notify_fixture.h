// A datagram socket standing in for the service manager's notification socket.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace monitor::testing {

class FakeManager {
 public:
  // A socket at a fresh path under the temporary directory, or a fresh name
  // in the abstract namespace.
  explicit FakeManager(bool abstract) {
    static int serial = 0;
    const auto tag = "tunnel-notify-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    socklen_t len;
    if (abstract) {
      name_ = "@" + tag;
      std::memcpy(sa.sun_path + 1, tag.data(), tag.size());
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + tag.size());
    } else {
      path_ = std::filesystem::temp_directory_path() / tag;
      std::filesystem::remove(path_);
      name_ = path_.string();
      std::memcpy(sa.sun_path, name_.data(), name_.size());
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + 1);
    }
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
      ADD_FAILURE() << "fake manager: " << std::strerror(errno);
    }
    addr_ = sa;
    addrLen_ = len;
  }
  ~FakeManager() {
    closeFillers();
    ::close(fd_);
    if (!path_.empty()) {
      std::filesystem::remove(path_);
    }
  }
  FakeManager(const FakeManager&) = delete;
  FakeManager& operator=(const FakeManager&) = delete;

  // What NOTIFY_SOCKET holds for it.
  const std::string& Name() const { return name_; }

  // The next datagram, or "" when none came within limit (zero: only what
  // is queued already); between polls it calls idle (to let an event loop run).
  std::string Next(std::chrono::milliseconds limit = std::chrono::seconds(5), const std::function<void()>& idle = {}) {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, idle || limit.count() == 0 ? 0 : 10) == 1) {
        char buf[4096];
        const auto n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
      }
      if (idle) {
        idle();
      }
    } while (std::chrono::steady_clock::now() < until);
    return "";
  }

  // Fills the socket's queue, as a manager that does not keep up lets it
  // fill, until a datagram from a fresh sender is refused: from then on
  // every sender gets EAGAIN. False when the queue would not fill.
  bool Fill() {
    for (int senders = 0; senders < 256; ++senders) {
      const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        return false;
      }
      // Kept open until Drain: the queued datagrams count against it.
      fillers_.push_back(fd);
      for (int sent = 0;; ++sent) {
        if (::sendto(fd, kFiller.data(), kFiller.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&addr_),
                     addrLen_) >= 0) {
          continue;
        }
        if (errno != EAGAIN) {
          return false;
        }
        if (sent == 0) {
          return true;
        }
        break;  // this sender's own buffer is full: take a fresh one
      }
    }
    return false;
  }

  // Reads everything queued; returns the datagrams other than Fill's.
  std::vector<std::string> Drain() {
    std::vector<std::string> got;
    for (;;) {
      char buf[4096];
      const auto n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) {
        break;
      }
      if (std::string d(buf, static_cast<std::size_t>(n)); d != kFiller) {
        got.push_back(std::move(d));
      }
    }
    closeFillers();
    return got;
  }

 private:
  static constexpr std::string_view kFiller = "FILLER=1\n";

  void closeFillers() {
    for (int fd : fillers_) {
      ::close(fd);
    }
    fillers_.clear();
  }

  int fd_ = -1;
  sockaddr_un addr_{};
  socklen_t addrLen_ = 0;
  std::vector<int> fillers_;
  std::string name_;
  std::filesystem::path path_;
};

}  // namespace monitor::testing
