#include "api/web_listeners.h"

#include <cstdlib>

#include "api/middleware.h"
#include "base/thread.h"
#include "http/notify.h"
#include "log/log.h"

namespace dodive::api {

namespace {
// 30 s in steps of 200 ms.
constexpr int kRedirectBindTries = 150;
}  // namespace

std::unique_ptr<WebListeners> WebListeners::Start(Handler h, Handler beforeBody,
                                                  const WebListenerConfig& cfg,
                                                  const BuildInfo& build,
                                                  std::chrono::seconds wsPingPeriod,
                                                  std::chrono::seconds wsPongWait) {
  std::unique_ptr<WebListeners> l(new WebListeners());
  l->https_ = !cfg.tlsCert.empty() && !cfg.tlsKey.empty();
  ListenerOptions o;
  o.addr = cfg.addr;
  o.tempDir = cfg.tempDir;
  o.maxConnections = cfg.maxConnections;
  // The bodies of the routes without a session (sign-in, enrollment steps) are read whole on
  // the I/O threads: a client that trickles one holds no worker, and one past the limit is
  // refused as soon as it passes it.
  o.prefetchBodyBytes = kSmallBodyLimit;
  // The session, the role and a token sent in the header are judged before a body is read.
  o.beforeBody = std::move(beforeBody);
  // The health probe needs neither the store nor a lock.
  o.inlinePaths = {"/healthz"};
  o.wsPingPeriod = wsPingPeriod;
  o.wsPongWait = wsPongWait;
  std::string label = l->https_ ? "https server" : "http server";
  if (l->https_) {
    auto ctx = MakeTLSContext(cfg.tlsCert, cfg.tlsKey);
    if (!ctx) {
      log::Printf("DODI-VE {} ({}) listening on {} (HTTPS)", build.Version, build.Commit, cfg.addr);
      log::Printf("{}: {}", label, ctx.error().message);
      std::exit(1);
    }
    o.tls = *ctx;
  }
  l->web_ = std::make_unique<HttpServer>(std::move(h), o);
  WebListeners* self = l.get();
  log::Printf("DODI-VE {} ({}) listening on {} ({})", build.Version, build.Commit, cfg.addr,
              l->https_ ? "HTTPS" : "HTTP");
  // Bound before start-up goes on, so the port accepts once systemd hears "READY=1".
  if (auto st = l->web_->Listen(); !st) {
    log::Printf("{}: {}", label, st.error().message);
    std::exit(1);
  }
  auto web = StartThread([self, label] {
    auto st = self->web_->Serve();
    if (!st && !self->stopping_) {
      log::Printf("{}: {}", label, st.error().message);
      std::exit(1);
    }
  });
  if (!web) {
    log::Printf("{}: {}", label, web.error().message);
    std::exit(1);
  }
  l->webThread_ = std::move(*web);
  if (l->https_ && !cfg.httpRedirect.empty()) {
    ListenerOptions ro;
    ro.addr = cfg.httpRedirect;
    ro.readTimeout = ro.writeTimeout = std::chrono::seconds(5);
    ro.ioThreads = 1;
    ro.workerThreads = 2;
    ro.writeWorkerThreads = 1;
    l->redirect_ = std::make_unique<HttpServer>(redirectHandler(PortOf(cfg.addr)), ro);
    auto redirect = StartThread([self, raddr = cfg.httpRedirect] {
      log::Printf("HTTP→HTTPS redirect on {}", raddr);
      // HAProxy may hold the port a moment longer: a host stored on it was left out by the
      // start-up's apply, and HAProxy's previous worker lets go of its sockets only once the
      // new one runs. An address in use is tried again for a while before it is given up.
      auto st = self->redirect_->Listen();
      for (int i = 0; i < kRedirectBindTries && !st && !self->stopping_ &&
                      st.error().message.ends_with("Address already in use");
           ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        st = self->redirect_->Listen();
      }
      if (st && !self->stopping_) st = self->redirect_->Serve();
      if (!st) log::Printf("HTTP redirect server: {}", st.error().message);
    });
    if (redirect)
      l->redirectThread_ = std::move(*redirect);
    else
      log::Printf("HTTP redirect server: {}", redirect.error().message);
  }
  return l;
}

bool WebListeners::Shutdown(std::chrono::milliseconds grace) {
  stopping_ = true;
  bool answered = true;
  if (web_) answered = web_->Shutdown(grace);
  if (webThread_.joinable()) webThread_.join();
  return answered;
}

WebListeners::~WebListeners() {
  Shutdown();
  if (redirect_) redirect_->Shutdown();
  if (redirectThread_.joinable()) redirectThread_.join();
}

}  // namespace dodive::api
