#include "http/listener.h"

#include <malloc.h>
#include <openssl/ssl.h>
#include <sys/resource.h>

#include "base/thread.h"
#include "http/listener_conn.h"

namespace dodive::http {

const char* const kTLS12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// ---- WorkerPool ----

namespace {

// Handing freed memory back once the request workers of every pool have been quiet for a
// while (see KeepFreedMemoryForReuse): tasks running now, whether any ran since the last
// hand-back, and when that was (steady clock).
std::atomic<bool> g_trimWhenQuiet{false};
std::atomic<int> g_busyWorkers{0};
std::atomic<bool> g_ranSinceTrim{false};
std::atomic<int64_t> g_lastTrim{0};
constexpr auto kQuietBeforeTrim = std::chrono::seconds(2);
// While the requests stay quiet, what the background tasks free in between goes back too.
constexpr auto kTrimWhileQuietEvery = std::chrono::seconds(10);
std::mutex g_beforeTrimMu;
std::function<void()> g_beforeTrim;

// Called by a worker that found nothing to do for kQuietBeforeTrim.
void trimWhenQuiet() {
  if (!g_trimWhenQuiet.load(std::memory_order_relaxed) || g_busyWorkers.load() != 0) return;
  int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t last = g_lastTrim.load();
  bool burst = g_ranSinceTrim.exchange(false);
  if (!burst && now - last < std::chrono::nanoseconds(kTrimWhileQuietEvery).count()) return;
  // One worker does it when several find the quiet at once.
  if (!g_lastTrim.compare_exchange_strong(last, now)) return;
  {
    std::lock_guard l(g_beforeTrimMu);
    if (g_beforeTrim) g_beforeTrim();
  }
  malloc_trim(0);
}

}  // namespace

WorkerPool::WorkerPool(size_t threads) : max_(std::max<size_t>(1, threads)) {
  std::lock_guard l(mu_);
  // Without a thread now, the first task tries again.
  (void)startThread();
}

WorkerPool::~WorkerPool() {
  Stop();
}

bool WorkerPool::startThread() {
  ++running_;
  auto t = StartThread([this] { work(); });
  if (!t) {
    --running_;
    if (!startFailed_) log::Warn("http: worker pool: {}", t.error().message);
    startFailed_ = true;
    return false;
  }
  startFailed_ = false;
  threads_.push_back(std::move(*t));
  return true;
}

void WorkerPool::work() {
  std::unique_lock l(mu_);
  for (;;) {
    if (q_.empty() && !stop_) {
      ++idle_;
      bool woken = cv_.wait_for(l, kQuietBeforeTrim, [&] { return stop_ || !q_.empty(); });
      --idle_;
      if (!woken) {
        // Quiet here: all but the last thread end (none while no new thread can be made, so
        // that the pool keeps what it has). The last one, when no worker of any pool is busy
        // either, has the heap give back what the last burst left free.
        if (running_ > 1 && !startFailed_) break;
        l.unlock();
        trimWhenQuiet();
        l.lock();
        continue;
      }
    }
    if (q_.empty()) break;  // stopped, and every task taken
    std::function<void()> fn = std::move(q_.front());
    q_.pop_front();
    l.unlock();
    g_busyWorkers.fetch_add(1);
    fn();
    fn = nullptr;  // what the task captured is freed before the worker counts as idle
    g_ranSinceTrim.store(true);
    g_busyWorkers.fetch_sub(1);
    l.lock();
  }
  --running_;
  ended_.push_back(std::this_thread::get_id());
  // What the ending thread held is worth handing back at the next quiet moment too.
  g_ranSinceTrim.store(true);
}

Status WorkerPool::Post(std::function<void()> fn) {
  std::vector<std::thread> ended;
  bool refused = false;
  {
    std::lock_guard l(mu_);
    if (stop_) {
      q_.push_back(std::move(fn));
      return Ok();
    }
    // Every waiting thread has a task already: one more thread, up to the bound.
    if (q_.size() + 1 > idle_ && running_ < max_) {
      for (auto id : ended_) {
        auto it = std::find_if(threads_.begin(), threads_.end(),
                               [&](const std::thread& t) { return t.get_id() == id; });
        if (it == threads_.end()) continue;
        ended.push_back(std::move(*it));
        threads_.erase(it);
      }
      ended_.clear();
      // A thread that cannot be made leaves the task to those running; with none, it is
      // refused.
      refused = !startThread() && running_ == 0;
    }
    if (!refused) q_.push_back(std::move(fn));
  }
  if (!refused) cv_.notify_one();
  for (auto& t : ended) t.join();  // they have left work() already
  if (refused) return Err(kNoThreadText, kErrNoThread);
  return Ok();
}

void WorkerPool::Stop() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  threads_.clear();
}

size_t WorkerPool::Queued() const {
  std::lock_guard l(mu_);
  return q_.size();
}

size_t WorkerPool::Threads() const {
  std::lock_guard l(mu_);
  return running_;
}

// ---- descriptors ----

size_t DefaultMaxConnections() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 4096;
  return std::clamp<size_t>(static_cast<size_t>(rl.rlim_cur / 2), 16, 4096);
}

uint64_t RaiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return static_cast<uint64_t>(rl.rlim_cur);
}

void KeepFreedMemoryForReuse() {
  mallopt(M_TRIM_THRESHOLD, 2 << 20);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_ARENA_MAX, 8);
  g_trimWhenQuiet = true;
  g_ranSinceTrim = true;
}

void SetBeforeTrim(std::function<void()> fn) {
  std::lock_guard l(g_beforeTrimMu);
  g_beforeTrim = std::move(fn);
}

// ---- addresses ----

std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  if (!hp.empty() && hp.front() == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 >= hp.size() || hp[end + 1] != ':') return std::nullopt;
    std::string_view host = hp.substr(1, end - 1);
    std::string_view port = hp.substr(end + 2);
    if (port.find(':') != std::string_view::npos) return std::nullopt;
    return std::make_pair(std::string(host), std::string(port));
  }
  size_t c = hp.rfind(':');
  if (c == std::string_view::npos) return std::nullopt;
  std::string_view host = hp.substr(0, c);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos)
    return std::nullopt;
  return std::make_pair(std::string(host), std::string(hp.substr(c + 1)));
}

std::string PortOf(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  return hp ? hp->second : std::string{};
}

// ---- TLS ----

Result<std::shared_ptr<ssl::context>> MakeTLSContext(const std::string& certFile,
                                                     const std::string& keyFile) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_options(
      c, SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set_cipher_list(c, kTLS12Ciphers) != 1) return Err("tls: cipher list refused");
  boost::system::error_code ec;
  ctx->use_certificate_chain_file(certFile, ec);
  if (ec) return Errf("tls: load certificate {}: {}", certFile, ec.message());
  ctx->use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) return Errf("tls: load key {}: {}", keyFile, ec.message());
  if (SSL_CTX_check_private_key(c) != 1) return Err("tls: private key does not match certificate");
  return ctx;
}

void HttpServer::Impl::accept() {
  // A connection closed to make room (or refused) lets go of its descriptor only once its own
  // thread gets to it. Past the cap by half again, stop taking connections for a moment so a
  // busy machine cannot run the process out of descriptors while those closes are pending;
  // the waiting clients stay queued in the backlog.
  if (live.load() >= maxConns + maxConns / 2) {
    acceptTimer->expires_after(std::chrono::milliseconds(2));
    acceptTimer->async_wait([this](beast::error_code tec) {
      if (tec) return;
      accept();
    });
    return;
  }
  net::io_context& target = *iocs[nextIoc++ % iocs.size()];
  acceptor->async_accept(target, [this](beast::error_code ec, tcp::socket sock) {
    {
      std::lock_guard l(mu);
      if (stopped) return;
    }
    if (!ec) {
      sock.set_option(tcp::no_delay(true), ec);
      // At the cap the connection that has waited longest for a request makes room; when
      // every connection is busy the new one is refused.
      bool refuse = live.load() >= maxConns && !evictOldestIdle();
      if (opts.tls) {
        listener_detail::StartTLSConn(std::move(sock), this, refuse);
      } else {
        listener_detail::StartPlainConn(std::move(sock), this, refuse);
      }
    } else if (ec == net::error::operation_aborted) {
      return;
    } else if (ec == net::error::no_descriptors || ec.value() == ENFILE ||
               ec == net::error::no_buffer_space || ec == net::error::no_memory) {
      // Out of descriptors: the waiting connection stays queued and every retry fails at
      // once, so wait before the next try (5 ms, doubling up to 1 s) instead of spinning.
      acceptBackoff = acceptBackoff.count() == 0 ? std::chrono::milliseconds(5)
                                                 : std::min<std::chrono::milliseconds>(
                                                       acceptBackoff * 2, std::chrono::seconds(1));
      if (acceptBackoff == std::chrono::milliseconds(5))
        log::Warn("http: accept: {}; retrying with back-off", ec.message());
      acceptTimer->expires_after(acceptBackoff);
      acceptTimer->async_wait([this](beast::error_code tec) {
        if (tec) return;
        accept();
      });
      return;
    }
    if (!ec) acceptBackoff = std::chrono::milliseconds(0);
    accept();
  });
}

HttpServer::HttpServer(Handler h, ListenerOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(h);
  impl_->opts = std::move(opts);
  for (int i = 0; i < std::max(1, impl_->opts.ioThreads); ++i) {
    impl_->iocs.push_back(std::make_unique<net::io_context>(1));
    // Each context makes its epoll and event descriptors with its first socket: made now, so
    // an accept while out of descriptors never finds a context without them.
    tcp::socket warm(*impl_->iocs.back());
  }
  impl_->spool = std::make_shared<SpoolBudget>(impl_->opts.spoolBytes);
}

HttpServer::~HttpServer() {
  Shutdown();
}

Status HttpServer::Listen() {
  auto hp = SplitHostPort(impl_->opts.addr);
  if (!hp) return Errf("listen tcp {}: missing port in address", impl_->opts.addr);
  auto& [host, portText] = *hp;
  int port = 0;
  try {
    size_t used = 0;
    port = portText.empty() ? 0 : std::stoi(portText, &used);
    if (used != portText.size() || port < 0 || port > 65535) throw std::invalid_argument("port");
  } catch (const std::exception&) {
    return Errf("listen tcp {}: unknown port", impl_->opts.addr);
  }
  boost::system::error_code ec;
  std::vector<tcp::endpoint> eps;
  if (host.empty()) {
    eps.emplace_back(net::ip::address_v6::any(), static_cast<unsigned short>(port));
    eps.emplace_back(net::ip::address_v4::any(), static_cast<unsigned short>(port));
  } else {
    auto a = net::ip::make_address(host, ec);
    if (!ec) {
      eps.emplace_back(a, static_cast<unsigned short>(port));
    } else {
      tcp::resolver res(*impl_->iocs[0]);
      auto r = res.resolve(host, portText, ec);
      if (ec) return Errf("listen tcp {}: {}", impl_->opts.addr, ec.message());
      for (const auto& e : r) eps.push_back(e.endpoint());
    }
  }
  std::string lastErr = "no address";
  for (const auto& ep : eps) {
    tcp::acceptor acc(*impl_->iocs[0]);
    acc.open(ep.protocol(), ec);
    if (ec) {
      lastErr = ec.message();
      continue;
    }
    acc.set_option(net::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6() && host.empty()) acc.set_option(net::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (ec) {
      lastErr = ec.message();
      if (ec == net::error::address_in_use) break;
      continue;
    }
    acc.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      lastErr = ec.message();
      continue;
    }
    impl_->port = acc.local_endpoint().port();
    impl_->acceptor.emplace(std::move(acc));
    return Ok();
  }
  return Errf("listen tcp {}: bind: {}", impl_->opts.addr, lastErr);
}

int HttpServer::Port() const {
  return impl_->port;
}

Status HttpServer::Start() {
  // Under the lock, and not after a Shutdown: a stop signal can come before the serving
  // thread gets here, and Shutdown must find either every thread started or none.
  std::lock_guard l(impl_->mu);
  if (impl_->stopped) return Ok();
  impl_->maxConns =
      impl_->opts.maxConnections > 0 ? impl_->opts.maxConnections : DefaultMaxConnections();
  impl_->pool = std::make_unique<WorkerPool>(impl_->opts.workerThreads);
  impl_->writePool = std::make_unique<WorkerPool>(impl_->opts.writeWorkerThreads);
  impl_->acceptTimer.emplace(*impl_->iocs[0]);
  impl_->accept();
  for (auto& ctx : impl_->iocs) {
    auto t = StartThread([ioc = ctx.get()] {
      auto guard = net::make_work_guard(*ioc);
      for (;;) {
        try {
          ioc->run();
          break;
        } catch (const std::exception& e) {
          log::Error("http: I/O thread: {}", e.what());
        }
      }
    });
    // The connections of an I/O context without its thread would never be served.
    if (!t) return Wrapped(t.error(), "http: I/O thread");
    impl_->threads.push_back(std::move(*t));
  }
  return Ok();
}

Status HttpServer::Serve() {
  if (!impl_->acceptor) DODIVE_TRY(Listen());
  DODIVE_TRY(Start());
  std::unique_lock l(impl_->mu);
  impl_->cv.wait(l, [&] { return impl_->stopped; });
  return Ok();
}

bool HttpServer::Shutdown(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<listener_detail::ConnBase>> open;
  {
    std::lock_guard l(impl_->mu);
    if (impl_->stopped) return true;
    impl_->stopped = true;
    impl_->draining = true;
    for (auto& w : impl_->conns) {
      if (auto c = w.lock()) open.push_back(c);
    }
  }
  impl_->cv.notify_all();
  if (impl_->acceptor) {
    net::post(*impl_->iocs[0], [this] {
      boost::system::error_code ec;
      if (impl_->acceptTimer) impl_->acceptTimer->cancel();
      impl_->acceptor->close(ec);
    });
  }
  // Idle connections close now; running requests get the grace to answer.
  for (auto& c : open) c->Drain();
  open.clear();
  bool answered = true;
  {
    std::unique_lock l(impl_->mu);
    answered = impl_->cv.wait_for(l, grace, [this] { return impl_->busy == 0; });
    for (auto& w : impl_->conns) {
      if (auto c = w.lock()) open.push_back(c);
    }
    impl_->conns.clear();
  }
  for (auto& c : open) c->Abort();
  open.clear();
  if (impl_->pool) impl_->pool->Stop();
  if (impl_->writePool) impl_->writePool->Stop();
  {
    // Streamed bodies end once their connection is gone; the I/O loop still runs for them.
    std::unique_lock l(impl_->mu);
    impl_->cv.wait(l, [this] { return impl_->streams == 0; });
  }
  // Each I/O loop stops after what is queued on it has run, the closes of the connections cut
  // off above among it: stopped at once, a loaded machine could leave such a connection open
  // until the server object goes.
  for (auto& ctx : impl_->iocs) net::post(*ctx, [ioc = ctx.get()] { ioc->stop(); });
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->threads.clear();
  return answered;
}

size_t HttpServer::Connections() const {
  return impl_->live.load();
}

size_t HttpServer::BusyConnections() const {
  return impl_->busy.load();
}

}  // namespace dodive::http
