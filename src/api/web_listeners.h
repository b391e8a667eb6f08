// The serving task and the redirect task of the start-up: the web listener on `addr` (HTTPS
// when a certificate and key are given) and, with HTTPS, the plain-HTTP listener that sends
// visitors to the HTTPS address.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "api/server.h"
#include "api/web.h"
#include "http/listener.h"

namespace dodive::api {

struct WebListenerConfig {
  std::string addr;          // flag addr
  std::string tlsCert;       // flag tls-cert
  std::string tlsKey;        // flag tls-key
  std::string httpRedirect;  // flag http-redirect (only with HTTPS)
  std::string tempDir = "/tmp";
  // Open connections of the web listener at most (0: the listener's default).
  size_t maxConnections = 0;
};

class WebListeners {
 public:
  // Logs "DODI-VE %s (%s) listening on %s (HTTPS|HTTP)", binds, and starts the serving task;
  // when serving ends for any reason but Shutdown, logs "https server: %v" / "http server: %v"
  // and ends the process with exit code 1. With HTTPS and a redirect address also starts the
  // redirect task ("HTTP→HTTPS redirect on %s"; a failure there is only logged). Neither task
  // is supervised or waited for.
  // `beforeBody` judges a request before its body is read (Server::BeforeBodyHandler).
  static std::unique_ptr<WebListeners> Start(
      Handler h, Handler beforeBody, const WebListenerConfig& cfg, const BuildInfo& build,
      std::chrono::seconds wsPingPeriod = std::chrono::seconds(54),
      std::chrono::seconds wsPongWait = std::chrono::seconds(60));
  ~WebListeners();
  // Shuts the web listener down: running requests get up to `grace` to answer (the redirect
  // listener ends with the process). Returns whether they all answered.
  bool Shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(0));
  bool HTTPS() const { return https_; }
  // The bound port of the web listener (an address with port 0 gets a free one).
  int Port() const { return web_->Port(); }

 private:
  WebListeners() = default;
  std::unique_ptr<HttpServer> web_;
  std::unique_ptr<HttpServer> redirect_;
  std::thread webThread_;
  std::thread redirectThread_;
  std::atomic<bool> stopping_{false};
  bool https_ = false;
};

}  // namespace dodive::api
