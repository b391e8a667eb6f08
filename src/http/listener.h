// HTTP(S) listeners: a few I/O threads, each running an Asio io_context of its own, accept
// connections and read requests (a connection stays on one thread); each request runs its handler
// on a bounded worker pool (handlers may block), and the answer is written back on the connection's
// I/O thread. Reading requests (GET, HEAD, OPTIONS) and writing ones have a pool each: writes that
// wait, for example for the apply lock, never hold the workers that pages, JSON reads and /healthz
// need. WebSocket upgrades accepted by a handler (Response::Upgrade) continue on the same
// connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "http/http.h"

namespace boost::asio::ssl {
class context;
}

namespace dodive::http {

// At most a fixed number of threads working off one queue (handlers that block run here, never
// on an I/O thread). Threads start as the work needs them; one that has found nothing to do
// for two seconds ends, the last one stays. So what a thread holds for itself (its stack, and
// the freed blocks the allocator keeps per thread, scattered over the heap) goes back after a
// burst of requests instead of pinning memory for good.
class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Queues fn. A new thread is started when every running one is busy; when none can be made,
  // the task waits for the running ones, and with none running it is refused (kErrNoThread).
  Status Post(std::function<void()> fn);
  void Stop();
  size_t Queued() const;
  // Threads running now (for tests).
  size_t Threads() const;

 private:
  void work();
  // One more thread in work() (under mu_); false when the system made none.
  bool startThread();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ended_;  // threads that left work(), not yet joined
  size_t max_;
  size_t running_ = 0;  // threads in work()
  size_t idle_ = 0;     // of those, waiting for a task
  bool stop_ = false;
  bool startFailed_ = false;  // the last thread asked for could not be made
};

// The workers of a listener's pool for writing requests (ListenerOptions::writeWorkerThreads).
inline constexpr size_t kWriteWorkerThreads = 16;

struct ListenerOptions {
  // "host:port", ":port" (every interface), "[v6]:port".
  std::string addr;
  std::chrono::milliseconds readTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
  // The client's side of the TLS handshake, from the connection's acceptance.
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(10)};
  // HTTPS when set (see MakeTLSContext).
  std::shared_ptr<boost::asio::ssl::context> tls;
  // Largest body a handler may read unless a middleware sets another limit on the request
  // (Body::SetLimit); reads past it fail with "http: request body too large".
  uint64_t bodyLimit = 32ull << 20;
  // Up to this much of a body, and one byte more, is read on the I/O thread with the header,
  // before a worker runs the handler: a small form arrives whole, whatever its framing, and a
  // longer body is known to be longer without a worker reading it (a client that waits for
  // "100 Continue" gets it at once unless it declared a longer body). The rest is read only
  // when the handler reads the body, each part as it arrives; a body the handler leaves unread
  // is discarded up to `discardBodyBytes` after the answer, and the connection closes.
  size_t prefetchBodyBytes = 64 * 1024;
  // Judges a request that has a body before any of the body is read (when the body did not
  // arrive whole with the header): run on the worker pool of the request's method with the
  // header alone. An answer it writes (a status or a body) is the request's answer; the body
  // stays unread and the connection closes after the answer (a client waiting for "100
  // Continue" sends nothing). When it writes none, the request's context, parameters and
  // response are emptied and the request goes on as any other: its body is read as described
  // here and the handler runs. Empty: no such judgement.
  Handler beforeBody;
  size_t discardBodyBytes = 64 * 1024;
  // Uploaded files are spooled to temporary files in tempDir; at most this many bytes at
  // once across all connections.
  uint64_t spoolBytes = 1ull << 30;
  std::string tempDir = "/tmp";
  // WebSocket keep-alive: ping period and how long the peer may stay silent.
  std::chrono::milliseconds wsPingPeriod{std::chrono::seconds(54)};
  std::chrono::milliseconds wsPongWait{std::chrono::seconds(60)};
  // I/O threads, each serving its share of the connections.
  int ioThreads = 2;
  // Workers for GET, HEAD and OPTIONS, and for every other method.
  size_t workerThreads = 16;
  size_t writeWorkerThreads = kWriteWorkerThreads;
  // Exact paths whose GET and HEAD requests are answered on the I/O thread, without the hop
  // to a worker: only for handler chains that never block (such as /healthz).
  std::vector<std::string> inlinePaths;
  // Open connections (HTTP and WebSocket) at most; 0: DefaultMaxConnections(). A connection
  // arriving at the cap closes the connection that has waited longest in its TLS handshake,
  // or else the one that has waited longest for its next request; when every connection is
  // busy it is answered 503 and closed.
  size_t maxConnections = 0;
};

// Half the soft limit of open descriptors, at most 4096 and at least 16: the rest stays free
// for the store, HAProxy's files, outbound calls and the connections over the cap that are
// accepted only to be closed.
size_t DefaultMaxConnections();

// Raises the soft limit of open descriptors to the hard limit (at start); returns the soft
// limit in force afterwards.
uint64_t RaiseDescriptorLimit();

// Lets the request threads reuse the memory they free (at start, before any thread serves):
// glibc hands the free top of a thread's heap back to the kernel as soon as 128 KiB of it are
// free, and each such madvise stops every core running the process to flush its TLB. A page
// render allocates and frees a few hundred KiB (a long guide well over a MiB), so every
// request paid that. Now up to 2 MiB of free top are kept per heap, and blocks under 1 MiB
// come from the heaps instead of mmap (glibc raises both limits on its own only after a large
// mmapped block was freed). The threads share at most eight heaps: a thread heap's free top
// stays resident (malloc_trim releases only the main heap's), and with glibc's default of
// eight heaps per core a burst left dozens of them behind; fewer than eight made the large
// JSON answers wait for each other's heaps. What a burst of requests leaves free in the heaps
// goes back to the kernel once the request workers of every pool have been quiet for two
// seconds, so the process returns to near its idle size after load. The first such hand-back
// comes at the first quiet moment after the start, for what the start-up left free; while the
// requests stay quiet, it is repeated every ten seconds for what the background tasks free in
// between.
void KeepFreedMemoryForReuse();

// Work for those quiet moments (see KeepFreedMemoryForReuse), run on a request worker right
// before the freed memory goes back to the kernel: for caches a burst filled that are not
// worth keeping at rest. An empty function removes it.
void SetBeforeTrim(std::function<void()> fn);

// TLS settings of the web listener: TLS 1.2 at least; for TLS 1.2 only the six ECDHE AEAD
// suites, in the server's order of preference; TLS 1.3 with its standard suites. The
// certificate chain and key are read from the two PEM files.
Result<std::shared_ptr<boost::asio::ssl::context>> MakeTLSContext(const std::string& certFile,
                                                                  const std::string& keyFile);

// The TLS 1.2 cipher list in OpenSSL notation, in order of preference.
extern const char* const kTLS12Ciphers;

class HttpServer {
 public:
  HttpServer(Handler h, ListenerOptions opts);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens (address in use, bad address ... are returned).
  Status Listen();
  // The bound port (after Listen).
  int Port() const;
  // Starts the I/O threads (after Listen); returns at once. Does nothing after Shutdown. An
  // I/O thread the system cannot make is returned as the error (kErrNoThread).
  Status Start();
  // Listen (unless done already) + Start + wait until Shutdown.
  Status Serve();
  // Stops accepting and closes idle connections and WebSockets at once; requests already
  // running get up to `grace` to answer (their connections close after the answer). Then
  // every connection still open is closed and the I/O threads and worker pools end (a handler
  // still running is waited for). Returns whether every running request answered in time.
  bool Shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(0));
  // Open connections (HTTP and WebSocket).
  size_t Connections() const;
  // Connections whose request header has been read and whose answer is not yet written.
  size_t BusyConnections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// "host:port" → the port text; empty when the address cannot be split.
std::string PortOf(std::string_view addr);
// Splits "host:port" / "[v6]:port"; nullopt when there is no port.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace dodive::http
