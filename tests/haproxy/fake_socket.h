// A stand-in for HAProxy's stats socket that plays a script per connection, so the socket
// client can be shown truncated, slow, stuck and malformed replies.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace dodive::testutil {

class FakeSocket {
 public:
  // The handler gets each accepted connection and its 0-based number; the fd is closed after.
  using Handler = std::function<void(int fd, int index)>;

  FakeSocket(std::string path, Handler handler) : path_(std::move(path)), handler_(handler) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    ::unlink(path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) abort();
    ::listen(fd_, 16);
    thread_ = std::thread([this] {
      for (int i = 0;; ++i) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        accepted_++;
        current_ = c;
        handler_(c, i);
        current_ = -1;
        ::close(c);
      }
    });
  }
  ~FakeSocket() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // A handler still talking to a client that outlives this object: end its connection.
    if (int c = current_; c >= 0) ::shutdown(c, SHUT_RDWR);
    // Wake accept() with a throwaway connection.
    int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::close(c);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int Accepted() const { return accepted_; }

  // Reads one line (without its line feed); false at end of stream.
  static bool ReadLine(int fd, std::string* line) {
    line->clear();
    char c;
    for (;;) {
      ssize_t n = ::read(fd, &c, 1);
      if (n <= 0) return false;
      if (c == '\n') return true;
      line->push_back(c);
    }
  }
  static void Write(int fd, const std::string& s) {
    (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
  }
  // Writes s in pieces of `chunk` bytes with a pause between them.
  static void WriteSlowly(int fd, const std::string& s, size_t chunk,
                          std::chrono::milliseconds pause) {
    for (size_t i = 0; i < s.size(); i += chunk) {
      Write(fd, s.substr(i, chunk));
      std::this_thread::sleep_for(pause);
    }
  }
  // Plays HAProxy's prompt mode: greeting, then `reply(command)` plus the prompt for each line.
  static void Prompt(int fd, const std::function<std::string(const std::string&)>& reply) {
    std::string line;
    if (!ReadLine(fd, &line) || line != "prompt") return;
    Write(fd, "\n> ");
    while (ReadLine(fd, &line)) {
      if (line == "quit") return;
      Write(fd, reply(line) + "\n> ");
    }
  }

 private:
  std::string path_;
  Handler handler_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> current_{-1};
  std::thread thread_;
};

}  // namespace dodive::testutil
