// dodive::http, the generic HTTP toolkit the web application is built on. It knows nothing
// of sessions, pages or the store:
//   http.h       request, response, headers, form values, bodies, the WebSocket interface
//   router.h     method + pattern routing with groups, middleware chains and mounts
//   listener.h   HTTP(S) listeners on Asio/Beast with the worker pool for blocking handlers
//   multipart.h  multipart/form-data parsing with large files spooled to disk
//   compress.h   gzip/deflate response compression
//   notify.h     the HTTP-to-HTTPS redirect handler, sd_notify and the watchdog loop
//   ipnet.h      IP addresses and networks (trusted proxies)
//
// The request and response types every handler and middleware works on.
//
// A handler is a blocking function `void(Request&, Response&)`. The listener reads the request
// header (and a small body) on an I/O thread, then runs the handler chain on a bounded worker
// pool, so handlers may block on bcrypt, SQLite, deploys or outbound calls. A larger body is
// read from the socket only when the handler reads it, after routing and the gates. When the
// chain returns, the response is written back by the I/O thread.
//
// Middleware is a function from the next handler to a wrapped handler; the first added is the
// outermost (see Router). A middleware runs code before calling next (gates, headers,
// context values) and may inspect or rewrite the finished response after it (logging,
// compression, audit).
//
// Request context: the per-request values the middleware chain stores for inner wrappers and
// handlers live in `Request::ctx` (see Context); the application reads them through its own
// accessors. The toolkit only carries them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace dodive::store {
struct User;
struct Session;
}  // namespace dodive::store

namespace dodive::http {

class WebSocket;

// Case-insensitive header map keeping insertion order; a name may repeat (Set-Cookie).
class Headers {
 public:
  // First value of the header, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of the header, in order.
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every value of the header by one value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Removes every header; the list keeps its memory for the next use.
  void Clear() { items_.clear(); }
  const std::vector<std::pair<std::string, std::string>>& All() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Ordered multi-map of decoded form or query values.
class Values {
 public:
  // First value, or "" when absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  std::vector<std::string> All(std::string_view key) const;
  void Add(std::string key, std::string value);
  const std::vector<std::pair<std::string, std::string>>& Items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Parses "a=1&b=x%20y" (also "+" as blank). Malformed escapes keep the pair out.
Values ParseQuery(std::string_view q);
// Percent-decoding of one component; nullopt on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace);
// Percent-encodes everything except unreserved characters (A-Z a-z 0-9 - . _ ~).
std::string QueryEscape(std::string_view s);
// `s` with every byte that may not stand in a header line (controls, blank, DEL, non-ASCII)
// percent-encoded in upper-case hex; the other bytes as they are.
std::string EscapeHeaderBytes(std::string_view s);
// `s` without the optional white space of a header value (blanks and tabs) at both ends; line
// breaks and other white space stay.
std::string_view TrimOWS(std::string_view s);

class SpoolBudget;
// A share of a spool budget held by one temporary file; given back when destroyed.
struct SpoolLease {
  std::shared_ptr<SpoolBudget> budget;
  uint64_t bytes = 0;
  // False when the budget has no room for `n` more bytes.
  bool Grow(uint64_t n);
  ~SpoolLease();
};

// One uploaded file of a multipart body. Small files stay in memory (`data`); larger ones are
// written to a temporary file (`path`) that is removed with the request.
struct FormFile {
  std::string field;
  std::string filename;
  std::string contentType;
  int64_t size = 0;
  std::string data;  // when path is empty
  std::string path;  // temporary file, removed when the request ends
  // The bytes of `path` held in the listener's spool budget, given back with the file.
  std::shared_ptr<SpoolLease> lease;
  // The whole content (reads the temporary file when spilled).
  Result<std::string> ReadAll() const;
};

struct MultipartForm {
  Values fields;
  std::vector<FormFile> files;
  const FormFile* File(std::string_view field) const;
  ~MultipartForm();
};

// The audit record of one writing request of the signed-in group (filled by handlers through
// auditDetail and auditChanges, written by auditMiddleware).
struct FieldChange {
  std::string Field;
  std::string Old;
  std::string New;
};
struct AuditInfo {
  std::string detail;
  std::vector<FieldChange> changes;
  // The handler refused the change and stored nothing: without a detail text no row is
  // written, since nothing changed.
  bool refused = false;
};

// Values that the middleware chain attaches to one request.
struct Context {
  std::shared_ptr<const store::User> user;        // the signed-in user (requireAuth)
  std::shared_ptr<const store::Session> session;  // its session (requireAuth)
  std::shared_ptr<AuditInfo> audit;               // writing requests of the signed-in group
  std::string nonce;                              // CSP nonce of this request (every request)
};

// Where the rest of a request body comes from while a handler reads it: the listener's
// connection, which reads the socket only when asked.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Appends the next bytes of the body to `out`; false once the body has ended. Blocks (runs
  // on a worker thread, never on an I/O thread).
  virtual Result<bool> Next(std::string& out) = 0;
};

// Bytes written to temporary files at once across every request of a listener (uploaded
// files of multipart bodies). A request whose spooling would pass the bound fails its read.
class SpoolBudget {
 public:
  explicit SpoolBudget(uint64_t max) : max_(max) {}
  bool Take(uint64_t n);
  void Give(uint64_t n);
  uint64_t InUse() const { return used_.load(); }
  uint64_t Max() const { return max_; }

 private:
  uint64_t max_;
  std::atomic<uint64_t> used_{0};
};

// The request body. The listener hands over what arrived with the header (a small body
// whole) and a source for the rest, which is read from the socket only when a handler reads
// the body: a request refused by the router or a gate never makes the server read a large
// body. Reading past the limit fails with "http: request body too large"; a Content-Length
// above the limit fails the first read without reading anything.
class Body {
 public:
  Body() = default;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;
  Body(Body&& o) noexcept = default;
  Body& operator=(Body&& o) noexcept = default;

  void SetMemory(std::string data) { data_ = std::move(data); }
  // The rest of the body comes from `src`; `declared` is the Content-Length when known.
  void SetSource(std::shared_ptr<BodySource> src, std::optional<uint64_t> declared) {
    src_ = std::move(src);
    declared_ = declared;
  }
  void SetError(std::string msg) { error_ = std::move(msg); }
  // The most a handler may read (the listener's default until a middleware changes it).
  void SetLimit(uint64_t n) { limit_ = n; }
  uint64_t Limit() const { return limit_; }

  // The whole body; the read error when the body exceeded the limit or could not be read.
  // Kept after the first call.
  Result<std::string> ReadAll() const;
  // Streams the body in chunks to `fn` (which returns false to stop). A body still waiting on
  // the socket can be streamed once.
  Status ReadChunks(const std::function<bool(std::string_view)>& fn) const;
  bool Empty() const { return data_.empty() && !src_ && error_.empty(); }
  // Whether part of the body still waits on the connection.
  bool Pending() const { return src_ != nullptr; }
  const std::string& Error() const { return error_; }

 private:
  mutable std::string data_;
  mutable std::shared_ptr<BodySource> src_;
  std::optional<uint64_t> declared_;
  mutable std::string error_;
  mutable bool streamed_ = false;
  uint64_t limit_ = 32ull << 20;
};

// Who holds the other end of a connection, as the kernel's socket table and /proc tell it.
enum class PeerHolder {
  kElsewhere,  // no socket of this machine (in this network namespace): a peer on another host
  kOther,      // a socket of this machine that none of the asked processes holds
  kProgram,    // a socket held by one of the asked processes
  // A socket of this machine whose holder this process cannot tell: one of an asked process
  // that it may not look into, one that no process holds any more, one of a peer while the
  // asked processes cannot be told, or a loopback peer while neither the kernel's socket table
  // nor /proc/net answers.
  kUnseen,
};
// The processes a peer is asked about (their pids), asked only for a peer on this machine;
// nothing when they cannot be told.
using HolderPids = std::function<std::optional<std::vector<int>>()>;
// The users the asked processes run as (their uids), asked only where the processes cannot be
// looked into; nothing when that is not known.
using HolderUsers = std::function<std::optional<std::vector<uint32_t>>()>;
// Who holds the other end of the connected TCP socket `fd`, among the processes `holders`
// names: one lookup in the kernel's socket table (or in /proc/net where that table does not
// answer), and for a socket of this machine a look at the asked processes (their descriptors
// are read only where the socket's owner does not already tell). Where the asked processes
// cannot be seen (/proc hides other users' processes, or cannot be read), the socket's owner
// still tells: a socket whose owner is none of `users` is none of theirs (kOther); one of
// theirs, or any while `users` does not tell, stays kUnseen.
PeerHolder SocketPeerHeldBy(int fd, const HolderPids& holders, const HolderUsers& users = {});

// Whether the client of a connection has gone (closed its side, or the connection failed),
// asked without reading anything, and who holds its other end. The listener gives every
// request its connection's.
class PeerWatch {
 public:
  virtual ~PeerWatch() = default;
  virtual bool Gone() const = 0;
  // SocketPeerHeldBy for the connection, asked once per connection; later calls answer from
  // memory (the holder of a connection's other end does not change).
  virtual PeerHolder HeldBy(const HolderPids& holders, const HolderUsers& users = {}) const = 0;
};
// The watch of a connected socket.
std::shared_ptr<const PeerWatch> WatchSocket(int fd);

class Request {
 public:
  std::string method;      // "GET", "POST", ...
  std::string target;      // the request URI as received: path and query
  std::string path;        // the decoded path (without query)
  std::string rawQuery;    // the query after "?", undecoded
  std::string proto;       // "HTTP/1.1"
  std::string host;        // the Host header
  std::string remoteAddr;  // the direct peer, "ip:port" ("[v6]:port")
  bool tls = false;        // arrived over TLS
  Headers headers;
  Body body;
  // Path parameters of the matched route ({id}, {token}; "*" for the catch-all rest).
  std::map<std::string, std::string, std::less<>> params;
  Context ctx;
  // The path prefix stripped by mounts on the way in (for sub-routers).
  std::string mountPrefix;

  std::string Param(std::string_view name) const;
  const Values& Query() const;
  // The form as the platform's form parsing gives it: a URL-encoded body first, then the
  // query, then the fields of a multipart body. Reads the body on first use.
  const Values& Form();
  // Only the body's fields (URL-encoded or multipart), never the query.
  const Values& PostForm();
  std::string FormValue(std::string_view key) { return Form().Get(key); }
  std::string PostFormValue(std::string_view key) { return PostForm().Get(key); }
  // The multipart body (parsed on first use; large files stream to temporary files).
  Result<const MultipartForm*> Multipart();
  // Error of parsing the form (unreadable or oversize body), empty when none.
  const std::string& FormError() const { return formErr_; }
  // The cookie's first value, or nullopt when absent.
  std::optional<std::string> Cookie(std::string_view name) const;
  bool IsWebSocketUpgrade() const;
  // A token that is stopped when the client goes away while the handler still works (the
  // connection closed or failed): a handler that waits on slow work passes it on. The peer is
  // watched from the first call until the request ends, about four times a second; without a
  // peer watch the token never stops.
  std::stop_token StopToken();
  // Empties the request for the next one on the same connection: afterwards it is as a new
  // object (context, form and uploaded files are gone); only the memory of the request line's
  // strings and of the header list is kept.
  void Reset();

  // Where large multipart files are spooled, and the listener's bound on spooled bytes (set
  // by the listener; none when absent).
  std::string tempDir = "/tmp";
  std::shared_ptr<SpoolBudget> spool;
  // The connection's peer (set by the listener).
  std::shared_ptr<const PeerWatch> peer;
  struct Watched;

 private:
  void parseForm();
  mutable std::optional<Values> query_;
  std::optional<Values> form_;
  std::optional<Values> postForm_;
  std::unique_ptr<MultipartForm> multipart_;
  bool multipartTried_ = false;
  std::string formErr_;
  std::shared_ptr<Watched> watched_;
};

// A WebSocket connection handed to the handler after a successful upgrade. Every operation is
// thread-safe; sends are queued and written in order by the I/O thread. The server pings the
// peer every ping period and closes the connection when the peer stays silent for the pong
// wait.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Queues a text message; false when the connection is closed.
  virtual bool Send(std::string text) = 0;
  // Starts the close handshake.
  virtual void Close() = 0;
  // Drops the connection at once, without a close handshake: for a peer that has stopped
  // reading, whose pending writes would hold a close back.
  virtual void Abort() = 0;
  virtual bool Closed() const = 0;
  // Called on the I/O thread for every text/binary message received.
  virtual void OnMessage(std::function<void(std::string_view)> fn) = 0;
  // Called once when the connection has ended (either side).
  virtual void OnClose(std::function<void()> fn) = 0;
  // Number of messages waiting to be written.
  virtual size_t Pending() const = 0;
};

// The writer of a streamed answer body (Response::stream). The listener sends the header with
// chunked transfer coding, then calls the stream function on a thread of its own, so a long
// stream holds none of the request workers.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Sends `data` as one chunk at once and waits until it is written; false once the peer has
  // gone, a write failed or the connection's write time-out has passed.
  virtual bool Write(std::string_view data) = 0;
  virtual bool Closed() const = 0;
  // Called once, on an I/O thread, when the peer closes the connection or it fails (at once
  // when that has happened already). Must not block.
  virtual void OnClose(std::function<void()> fn) = 0;
};

class Response {
 public:
  int status = 0;  // 0 until written; Write with no status means 200
  Headers headers;
  std::string body;
  // A file sent as the body instead of `body` (downloads). Removed after sending when
  // `removeFileAfter` is set.
  std::string filePath;
  bool removeFileAfter = false;
  // Closes the connection after this answer (body limit exceeded, recoverer, ...).
  bool closeConnection = false;
  // Set by Upgrade: the listener answers the WebSocket handshake and then calls it.
  std::function<void(std::shared_ptr<WebSocket>)> upgrade;
  // Set for a streamed body (event streams): `body` and `filePath` are ignored, compression
  // is skipped, and the connection closes after the stream function returns.
  std::function<void(StreamWriter&)> stream;
  // Called once when an upgraded connection ends (the request log uses it).
  std::vector<std::function<void()>> onUpgradeEnd;

  void WriteHeader(int code) {
    if (status == 0) status = code;
  }
  void Write(std::string_view data) {
    if (status == 0) status = 200;
    body.append(data);
  }
  // Status, content type and body in one call.
  void Send(int code, std::string_view contentType, std::string_view data);
  // A plain-text answer with a line feed appended (like the platform's error helper).
  void Error(int code, std::string_view text);
  // A redirect with the given status to the location. Control characters, blanks and
  // non-ASCII bytes of the location are percent-encoded.
  void Redirect(int code, std::string_view location);
  // Accepts the WebSocket upgrade of this request; `onOpen` runs on the connection's I/O
  // thread once the handshake is done and before the first message is read, so it must not
  // block (register the connection with a hub and return).
  // Refused (403) when the Origin header names a host other than the Host header.
  void Upgrade(const Request& r, std::function<void(std::shared_ptr<WebSocket>)> onOpen);
  bool HasBody() const { return !body.empty() || !filePath.empty() || stream != nullptr; }
  // Empties the response for the next request on the same connection: afterwards it is as a
  // new object; the header list and a body buffer of up to 64 KiB keep their memory.
  void Reset();
};

using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<Handler(Handler)>;

// A message for "?error=" / "?success=" of a redirect: line breaks become blanks, the text is
// cut to at most 300 bytes without splitting a UTF-8 character, and every byte outside the
// unreserved set is percent-encoded, so the Location header stays one clean line.
std::string EscapeRedirectMessage(std::string_view text);

// Status text of a code ("Not Found").
std::string_view StatusText(int code);

// True when the Origin header is absent or names the Host header's host and port (the
// WebSocket upgrade check).
bool OriginMatchesHost(const Request& r);

}  // namespace dodive::http
