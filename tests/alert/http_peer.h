// A loopback HTTP listener for the webhook tests: records each request (method, path,
// headers, body) and answers with the status and body the test set for that path.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testutil/loopback_server.h"

namespace dodive::testutil {

// mu_ guards answers_ and reqs_, which both the test and the connection handler use. Requests
// hands out a copy, so a test can sort or read it while further requests come in.
class HttpPeer {
 public:
  struct Request {
    std::string method, path, head, body;
  };
  struct Answer {
    // A path without an entry in answers_ gets these defaults, a 200 with an empty body.
    int status = 200;
    std::string body;
    std::string location;
  };

  HttpPeer() : server_(0, 16, [this](int c) { Serve(c); }) {}
  int port() const { return server_.port(); }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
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
  void Serve(int c) {
    std::string buf;
    char tmp[8192];
    size_t head_end = std::string::npos;
    // One read may end in the middle of the head or already hold part of the body, so read on
    // until the blank line turns up.
    while (head_end == std::string::npos) {
      ssize_t n = ::read(c, tmp, sizeof tmp);
      if (n <= 0) break;
      buf.append(tmp, n);
      head_end = buf.find("\r\n\r\n");
    }
    if (head_end == std::string::npos) {
      ::close(c);
      return;
    }
    Request r;
    r.head = buf.substr(0, head_end);
    size_t want = 0;
    // Matched in this exact spelling; the 16 skips the name, colon and space. Without the header
    // the body is only what arrived together with the head.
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
    // For "POST /hook HTTP/1.1" the spaces are at 4 and 10, so 10 - 4 - 1 = 5 characters give
    // "/hook".
    r.path = r.head.substr(sp + 1, r.head.find(' ', sp + 1) - sp - 1);
    Answer a;
    {
      std::lock_guard l(mu_);
      // Recorded before the answer goes out, so a client that has its response can count on
      // finding its request in Requests().
      reqs_.push_back(r);
      if (auto it = answers_.find(r.path); it != answers_.end()) a = it->second;
    }
    std::string resp = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nConnection: close\r\n";
    if (!a.location.empty()) resp += "Location: " + a.location + "\r\n";
    resp += "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
    (void)!::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<Request> reqs_;
  LoopbackServer server_;  // last: it stops before the rest goes
};

}  // namespace dodive::testutil
