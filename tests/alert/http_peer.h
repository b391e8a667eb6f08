// A loopback HTTP listener for the webhook tests: records each request (method, path,
// headers, body) and answers with the status and body the test set for that path.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dodive::testutil {

class HttpPeer {
 public:
  struct Request {
    std::string method, path, head, body;
  };
  struct Answer {
    int status = 200;
    std::string body;
    std::string location;
  };

  HttpPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { Serve(); });
  }
  ~HttpPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (th_.joinable()) th_.join();
  }
  int port() const { return port_; }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void Set(const std::string& path, Answer a) {
    std::lock_guard l(mu_);
    answers_[path] = std::move(a);
  }
  std::vector<Request> Requests() {
    std::lock_guard l(mu_);
    return reqs_;
  }

 private:
  void Serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string buf;
      char tmp[8192];
      size_t head_end = std::string::npos;
      while (head_end == std::string::npos) {
        ssize_t n = ::read(c, tmp, sizeof tmp);
        if (n <= 0) break;
        buf.append(tmp, n);
        head_end = buf.find("\r\n\r\n");
      }
      if (head_end == std::string::npos) {
        ::close(c);
        continue;
      }
      Request r;
      r.head = buf.substr(0, head_end);
      size_t want = 0;
      if (auto p = r.head.find("Content-Length: "); p != std::string::npos)
        want = std::stoul(r.head.substr(p + 16));
      r.body = buf.substr(head_end + 4);
      while (r.body.size() < want) {
        ssize_t n = ::read(c, tmp, sizeof tmp);
        if (n <= 0) break;
        r.body.append(tmp, n);
      }
      auto sp = r.head.find(' ');
      r.method = r.head.substr(0, sp);
      r.path = r.head.substr(sp + 1, r.head.find(' ', sp + 1) - sp - 1);
      Answer a;
      {
        std::lock_guard l(mu_);
        reqs_.push_back(r);
        if (auto it = answers_.find(r.path); it != answers_.end()) a = it->second;
      }
      std::string resp = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nConnection: close\r\n";
      if (!a.location.empty()) resp += "Location: " + a.location + "\r\n";
      resp += "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
      (void)!::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<Request> reqs_;
};

}  // namespace dodive::testutil
