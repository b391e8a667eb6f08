// The HTTP-01 answering server of one authorization: on 127.0.0.1 at the challenge port, where
// HAProxy sends the CA's requests for /.well-known/acme-challenge/. One thread serves every
// connection at once from a poll loop, so a client that sends slowly delays nobody else: each
// connection has kRequestDeadline for its whole request and answer and is closed after it, and
// at most kMaxConnections are open (one more closes the oldest). Stop ends the thread at once,
// whatever the clients do.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"

namespace dodive::acme::detail {

class ChallengeServer {
 public:
  static constexpr size_t kMaxConnections = 64;
  static constexpr std::chrono::seconds kRequestDeadline{10};

  // Listens on 127.0.0.1:`port` and serves on a thread of its own: a request for exactly
  // `path`, with any method, is answered 200 with the key authorization as its text body; any
  // other 404. A port that cannot be bound: "listen tcp 127.0.0.1:<port>: <cause>"; no thread:
  // the error of kind kErrNoThread. `deadline`: for each connection's request and answer.
  static Result<std::unique_ptr<ChallengeServer>> Start(
      int port, std::string path, std::string keyAuth,
      std::chrono::milliseconds deadline = kRequestDeadline);
  ~ChallengeServer();
  ChallengeServer(const ChallengeServer&) = delete;
  ChallengeServer& operator=(const ChallengeServer&) = delete;

  // Closes the listener and every connection and ends the thread; returns once it has ended.
  void Stop();
  // The port listened on (the one given, or the one the system chose for 0).
  int Port() const;

 private:
  ChallengeServer(int listenFd, int wakeFd, std::string path, std::string keyAuth,
                  std::chrono::milliseconds deadline);
  void serve();

  int listen_fd_;
  int wake_fd_;  // an eventfd: written by Stop
  std::string path_, key_auth_;
  std::chrono::milliseconds deadline_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace dodive::acme::detail
