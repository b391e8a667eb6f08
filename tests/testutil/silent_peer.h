// A peer that takes every connection on 127.0.0.1 and keeps it open without a byte in answer
// (not even a TLS handshake): a certificate authority or any other outside service that hangs.
// It tells how many connections it took and how many the client still holds open.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <mutex>
#include <vector>

#include "testutil/loopback_server.h"

namespace dodive::testutil {

class SilentPeer {
 public:
  SilentPeer()
      : server_(0, 16, [this](int fd) {
          std::lock_guard l(mu_);
          held_.push_back(fd);
          ++accepted_;
        }) {}
  ~SilentPeer() {
    server_.Stop();
    for (int fd : held_) ::close(fd);
  }
  int port() const { return server_.port(); }
  int accepted() const { return accepted_.load(); }
  // The connections the client has not closed yet (what it sent is read and dropped).
  int open() {
    std::lock_guard l(mu_);
    int n = 0;
    for (int fd : held_) {
      bool closed = false;
      char buf[4096];
      for (;;) {
        ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got > 0) continue;
        closed = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
      }
      n += closed ? 0 : 1;
    }
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<int> held_;
  std::atomic<int> accepted_{0};
  LoopbackServer server_;
};

}  // namespace dodive::testutil
