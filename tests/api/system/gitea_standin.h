// A stand-in for the Gitea release server on loopback: GET
// /api/v1/repos/{owner}/{repo}/releases/latest answers as Gitea does (the release object, 404
// when there is none), or with a body over 1 MiB, or not at all until the test ends. Records
// each request's head.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "testutil/loopback_server.h"

namespace dodive::apitest {

class GiteaStandIn {
 public:
  enum class Mode { Release, None, Error, Huge, Hang };

  GiteaStandIn() : server_(0, 16, [this](int c) { Serve(c); }) {}
  ~GiteaStandIn() {
    server_.Stop();
    for (int c : hung_) ::close(c);
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  void SetMode(Mode m) { mode_ = m; }
  // The release object the latest-release path answers.
  void SetRelease(std::string json) {
    std::lock_guard l(mu_);
    release_ = std::move(json);
  }
  std::vector<std::string> Heads() {
    std::lock_guard l(mu_);
    return heads_;
  }

 private:
  void Serve(int c) {
    std::string head = testutil::ReadHead(c);
    std::string path = head.substr(head.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    {
      std::lock_guard l(mu_);
      heads_.push_back(head);
    }
    Mode m = mode_;
    if (m == Mode::Hang) {
      hung_.push_back(c);  // never answered; closed when the stand-in ends
      return;
    }
    std::string status = "200 OK", body;
    bool latest = path.starts_with("/api/v1/repos/") && path.ends_with("/releases/latest");
    if (!latest || m == Mode::None) {
      status = "404 Not Found";
      body = R"({"errors":null,"message":"not found","url":"http://gitea/api/swagger"})";
    } else if (m == Mode::Error) {
      status = "500 Internal Server Error";
      body = "{}";
    } else if (m == Mode::Huge) {
      std::string pad(1100 * 1024, 'x');
      body = R"({"tag_name":"v9","name":"big","body":")" + pad + R"("})";
    } else {
      std::lock_guard l(mu_);
      body = release_;
    }
    std::string resp = "HTTP/1.1 " + status +
                       "\r\nContent-Type: application/json;charset=utf-8\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    testutil::SendAll(c, resp);
    ::close(c);
  }

  std::atomic<Mode> mode_{Mode::Release};
  std::mutex mu_;
  std::string release_;
  std::vector<std::string> heads_;
  std::vector<int> hung_;
  testutil::LoopbackServer server_;  // last: it stops before the rest goes
};

}  // namespace dodive::apitest
