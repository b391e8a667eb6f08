/*
 * Holds the state of one HTTP exchange and reads it lazily: query, form and multipart body are
 * parsed on first use and then kept in the request. Form parsing sits on Body, where ReadAll
 * caches what it read to the end, while ReadChunks can drain the connection just once. Handler
 * results gather in Response, whose WriteHeader keeps the first status it is given. A detached
 * thread polls the sockets of requests that asked for a stop token, found through a mutex-guarded
 * list of weak references. The two Reset methods ready the objects for the next request.
 */
#include "http/http.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/thread.h"
#include "http/multipart.h"
#include "textfmt/textfmt.h"

namespace dodive::http {

namespace {

using textfmt::EqualFoldASCII;

// Returns -1 for a character that is no hex digit; callers must test for it before combining two
// digits.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- Headers ----

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(),
                     [&](const auto& kv) { return EqualFoldASCII(kv.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) {
    if (EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Deleting first moves the header to the end of the list. `name` and `value` must not view
  // strings held in this list, since the deletion may free or move them.
  Del(name);
  items_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  items_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return EqualFoldASCII(kv.first, name); });
}

// ---- Values ----

std::string Values::Get(std::string_view key) const {
  for (const auto& [k, v] : items_) {
    if (k == key) return v;
  }
  return {};
}

bool Values::Has(std::string_view key) const {
  return std::any_of(items_.begin(), items_.end(), [&](const auto& kv) { return kv.first == key; });
}

std::vector<std::string> Values::All(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

void Values::Add(std::string key, std::string value) {
  items_.emplace_back(std::move(key), std::move(value));
}

std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist: for "%4" at i = 0, 0 + 2 >= 2 rejects the text, while "%41" passes
      // with size 3.
      if (i + 2 >= s.size()) return std::nullopt;
      int h = HexVal(s[i + 1]), l = HexVal(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, the slash. The index then skips the two digits, and the
      // loop's own step skips past the escape.
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Values ParseQuery(std::string_view q) {
  Values v;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // The npos test is what ends the loop: npos + 1 wraps to 0, so substr would return the same
    // text again. Splitting comes before decoding, so "%26" inside a value stays data and
    // separates nothing.
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    // A key without "=" gets an empty value. Without the test the wrapped index would make "flag"
    // its own value.
    std::string_view val = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto dk = PercentDecode(k, true);
    auto dv = PercentDecode(val, true);
    if (!dk || !dv) continue;
    v.Add(std::move(*dk), std::move(*dv));
  }
  return v;
}

std::string EscapeHeaderBytes(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: bytes from 0x80 up compare as large values, and c >> 4 stays within
  // 0 to 15 as an index into the digits. A "%" passes unchanged, so a location that is already
  // encoded is not encoded twice.
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string_view TrimOWS(std::string_view s) {
  return textfmt::Trim(s, " \t");
}

std::string QueryEscape(std::string_view s) {
  return textfmt::PercentEncode(s);
}

// ---- SpoolBudget ----

bool SpoolBudget::Take(uint64_t n) {
  uint64_t cur = used_.load();
  // A failed exchange loads the current count into `cur`, so the bound is checked again against
  // what other threads have taken meanwhile. With a maximum of 100 and 90 in use, 10 more fit and
  // 20 are refused without changing the count.
  do {
    if (cur + n > max_) return false;
  } while (!used_.compare_exchange_weak(cur, cur + n));
  return true;
}

void SpoolBudget::Give(uint64_t n) {
  // `n` must have been taken before, as the unsigned counter would wrap below zero.
  used_.fetch_sub(n);
}

bool SpoolLease::Grow(uint64_t n) {
  // `bytes` grows only after the budget agreed, so the destructor returns exactly what was taken.
  // Without a budget the lease merely counts.
  if (budget && !budget->Take(n)) return false;
  bytes += n;
  return true;
}

SpoolLease::~SpoolLease() {
  if (budget) budget->Give(bytes);
}

// ---- Body ----

namespace {
constexpr const char* kBodyTooLarge = "http: request body too large";
}

Result<std::string> Body::ReadAll() const {
  if (!error_.empty()) return Err(error_);
  // The `streamed_` test keeps a body that was already streamed away from passing as an empty one;
  // it goes on to ReadChunks, which reports the error.
  if (!src_ && !streamed_) return data_;
  std::string out;
  auto st = ReadChunks([&](std::string_view c) {
    out.append(c);
    return true;
  });
  if (!st) return std::unexpected(st.error());
  // Kept, so that a second read (a middleware and then the handler) sees the same body.
  data_ = out;
  streamed_ = false;
  return out;
}

Status Body::ReadChunks(const std::function<bool(std::string_view)>& fn) const {
  if (!error_.empty()) return Err(error_);
  if (streamed_) return Err("http: request body already read");
  // A declared length above the limit fails before the source is asked for anything. The error is
  // stored, so later reads fail the same way.
  if (src_ && declared_ && *declared_ > limit_) {
    error_ = kBodyTooLarge;
    return Err(error_);
  }
  uint64_t seen = 0;
  // Three outcomes: nullopt when the limit is passed, false when `fn` asked to stop, true when the
  // whole part was handed over. The limit is checked for the part as a whole, so `fn` sees nothing
  // of a part that crosses it.
  auto give = [&](std::string_view part) -> std::optional<bool> {
    if (seen + part.size() > limit_) {
      error_ = kBodyTooLarge;
      return std::nullopt;
    }
    seen += part.size();
    size_t off = 0;
    while (off < part.size()) {
      // Caps each call of `fn` at 64 KiB: a part of 150000 bytes arrives as 65536, 65536 and
      // 18928.
      size_t n = std::min<size_t>(64 * 1024, part.size() - off);
      if (!fn(part.substr(off, n))) return false;
      off += n;
    }
    return true;
  };
  // A body held in memory is not marked as streamed, so it can be read again.
  if (!src_) {
    auto r = give(data_);
    if (!r) return Err(error_);
    return Ok();
  }
  // From here on the body is consumed from the connection: it can be read only once.
  streamed_ = true;
  std::string first = std::move(data_);
  data_.clear();
  auto r = give(first);
  if (!r) return Err(error_);
  // Stopping early counts as success. A caller that stops because of its own failure has to
  // remember that itself, as Multipart does by asking the parser.
  if (!*r) return Ok();
  std::string piece;
  for (;;) {
    piece.clear();
    auto more = src_->Next(piece);
    if (!more) {
      error_ = more.error().message;
      src_.reset();
      return Err(error_);
    }
    // The piece is handed over before the end flag is looked at, so bytes that come together with
    // the end are not lost.
    auto g = give(piece);
    if (!g) return Err(error_);
    if (!*g) return Ok();
    if (!*more) break;
  }
  src_.reset();
  return Ok();
}

// ---- FormFile / MultipartForm ----

Result<std::string> FormFile::ReadAll() const {
  if (path.empty()) return data;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errf("open upload: {}", path);
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return out;
}

const FormFile* MultipartForm::File(std::string_view field) const {
  for (const auto& f : files) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

MultipartForm::~MultipartForm() {
  // Runs before the members are destroyed, so the temporary files are unlinked before this form
  // lets go of their spool leases.
  for (const auto& f : files) {
    if (!f.path.empty()) ::unlink(f.path.c_str());
  }
}

// ---- Request ----

std::string Request::Param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string{} : it->second;
}

const Values& Request::Query() const {
  // Parsed once; a later change of `rawQuery` does not show until Reset.
  if (!query_) query_ = ParseQuery(rawQuery);
  return *query_;
}

namespace {
std::string MediaType(std::string_view ct) {
  return textfmt::AsciiLower(TrimOWS(ct.substr(0, ct.find(';'))));
}
}  // namespace

void Request::parseForm() {
  // The results are created before the body is read, so a failed parse is not tried again; its
  // text stays in `formErr_`.
  if (postForm_) return;
  postForm_ = Values{};
  form_ = Values{};
  bool hasBody = method == "POST" || method == "PUT" || method == "PATCH";
  std::string mt = MediaType(headers.Get("Content-Type"));
  if (hasBody && mt == "application/x-www-form-urlencoded") {
    auto data = body.ReadAll();
    if (!data) {
      formErr_ = data.error().message;
    } else {
      *postForm_ = ParseQuery(*data);
    }
  }
  // The order decides which value Get finds first: a URL-encoded body field wins over a query
  // value of the same name, but the query wins over a multipart field. With body "a=1" and query
  // "a=2", Form gives "1".
  for (const auto& [k, v] : postForm_->Items()) form_->Add(k, v);
  for (const auto& [k, v] : Query().Items()) form_->Add(k, v);
  if (hasBody && mt == "multipart/form-data") {
    auto mp = Multipart();
    if (mp) {
      for (const auto& [k, v] : (*mp)->fields.Items()) {
        form_->Add(k, v);
        postForm_->Add(k, v);
      }
    } else if (formErr_.empty()) {
      formErr_ = mp.error().message;
    }
  }
}

const Values& Request::Form() {
  parseForm();
  return *form_;
}

const Values& Request::PostForm() {
  parseForm();
  return *postForm_;
}

Result<const MultipartForm*> Request::Multipart() {
  if (multipart_) return multipart_.get();
  // The first attempt may have consumed the connection, so a failure is final and its error is
  // repeated.
  if (multipartTried_) return Err(formErr_.empty() ? "multipart: already failed" : formErr_);
  multipartTried_ = true;
  auto boundary = MultipartBoundary(headers.Get("Content-Type"));
  if (!boundary) {
    formErr_ = "request Content-Type isn't multipart/form-data";
    return Err(formErr_);
  }
  auto form = std::make_unique<MultipartForm>();
  MultipartParser parser(*boundary, tempDir, form.get(), spool);
  // A false from Feed ends the reading with an Ok status, which is why the parser's own state is
  // checked as well. On failure the local form is destroyed, and its destructor unlinks the files
  // listed in it.
  Status st = body.ReadChunks([&](std::string_view chunk) { return parser.Feed(chunk); });
  if (st && !parser.Failed()) st = parser.Finish();
  if (!st || parser.Failed()) {
    formErr_ = !st ? st.error().message : parser.ErrorText();
    return Err(formErr_);
  }
  multipart_ = std::move(form);
  return multipart_.get();
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& line : headers.Values("Cookie")) {
    std::string_view s = line;
    while (!s.empty()) {
      size_t semi = s.find(';');
      std::string_view part = TrimOWS(s.substr(0, semi));
      s = semi == std::string_view::npos ? std::string_view{} : s.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      // Cookie names are compared case-sensitively, unlike header names. The split is at the first
      // "=", so the value may contain more of them; one pair of enclosing quotes is removed.
      if (TrimOWS(part.substr(0, eq)) != name) continue;
      std::string_view v = part.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

bool Request::IsWebSocketUpgrade() const {
  std::string up = headers.Get("Upgrade");
  if (!EqualFoldASCII(up, "websocket")) return false;
  // Searches within the value because Connection can be a list, such as "keep-alive, Upgrade".
  return textfmt::AsciiLower(headers.Get("Connection")).find("upgrade") != std::string::npos;
}

// ---- the client's departure ----

namespace {

// Borrows the descriptor: it neither duplicates nor closes it, so the socket must stay open while
// the watch is in use.
class SocketWatch : public PeerWatch {
 public:
  explicit SocketWatch(int fd) : fd_(fd) {}
  bool Gone() const override {
    pollfd p{fd_, POLLRDHUP, 0};
    // A zero time-out makes this return at once. No event and a failed poll both count as "still
    // there".
    if (::poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }
  PeerHolder HeldBy(const HolderPids& holders, const HolderUsers& users) const override {
    std::lock_guard l(mu_);
    // The first caller's `holders` and `users` settle the answer; later arguments are ignored. The
    // lock is held during the lookup, so concurrent callers wait for that one result.
    if (!held_) held_ = SocketPeerHeldBy(fd_, holders, users);
    return *held_;
  }

 private:
  int fd_;
  mutable std::mutex mu_;
  mutable std::optional<PeerHolder> held_;
};

}  // namespace

std::shared_ptr<const PeerWatch> WatchSocket(int fd) {
  return std::make_shared<SocketWatch>(fd);
}

// Owned by the request, while the watching thread holds only weak references; when the request
// ends or is reset, its entry expires and drops out of the list.
struct Request::Watched {
  std::shared_ptr<const PeerWatch> peer;
  std::stop_source stop;
};

namespace {

// One thread asks the peers of every request that holds a stop token, while there are any.
class DepartureWatch {
 public:
  static DepartureWatch& Get() {
    static auto* w = new DepartureWatch();  // never destroyed: its thread may outlive main
    return *w;
  }
  void Add(std::weak_ptr<Request::Watched> w) {
    std::lock_guard l(mu_);
    list_.push_back(std::move(w));
    if (!running_) {
      // Without a thread now, the departure goes unnoticed until the next request's watch
      // starts one.
      auto t = StartThread([this] { loop(); });
      if (!t) return;
      t->detach();
      running_ = true;
    }
  }

 private:
  void loop() {
    std::unique_lock l(mu_);
    for (;;) {
      // Emptiness is tested and `running_` cleared under the same lock that Add takes, so a new
      // entry either is seen here or finds `running_` false and starts another thread.
      std::erase_if(list_, [](const auto& w) { return w.expired(); });
      if (list_.empty()) {
        running_ = false;
        return;
      }
      // Works on a copy with the lock released, because request_stop runs the registered stop
      // callbacks on this thread, and one that called Add would otherwise deadlock.
      auto now = list_;
      l.unlock();
      for (const auto& w : now) {
        auto r = w.lock();
        if (r && !r->stop.stop_requested() && r->peer->Gone()) r->stop.request_stop();
      }
      now.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      l.lock();
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<Request::Watched>> list_;
  bool running_ = false;
};

}  // namespace

std::stop_token Request::StopToken() {
  if (!peer) return {};
  if (!watched_) {
    watched_ = std::make_shared<Watched>();
    watched_->peer = peer;
    // Asked at once, so a client that has already left yields a stopped token without waiting for
    // the thread's next round.
    if (peer->Gone()) watched_->stop.request_stop();
    DepartureWatch::Get().Add(watched_);
  }
  return watched_->stop.get_token();
}

void Request::Reset() {
  // The strings and header list are moved out around the assignment to save their buffers.
  // Everything else returns to its default, including `peer`, `spool`, `tempDir` and the body
  // limit, so these must be set again for the next request.
  std::string m = std::move(method), t = std::move(target), p = std::move(path),
              q = std::move(rawQuery);
  Headers h = std::move(headers);
  *this = Request();
  m.clear();
  t.clear();
  p.clear();
  q.clear();
  h.Clear();
  method = std::move(m);
  target = std::move(t);
  path = std::move(p);
  rawQuery = std::move(q);
  headers = std::move(h);
}

// ---- Response ----

void Response::Reset() {
  std::string b = std::move(body);
  Headers h = std::move(headers);
  *this = Response();
  // The buffer of a large answer (a download) is not held while the connection waits.
  if (b.capacity() <= 64 * 1024) {
    b.clear();
    body = std::move(b);
  }
  h.Clear();
  headers = std::move(h);
}

void Response::Send(int code, std::string_view contentType, std::string_view data) {
  if (!contentType.empty()) headers.Set("Content-Type", contentType);
  // Has no effect on a status set earlier. The data is appended to an existing body, whereas Error
  // replaces it.
  WriteHeader(code);
  body.append(data);
}

void Response::Error(int code, std::string_view text) {
  headers.Set("Content-Type", "text/plain; charset=utf-8");
  headers.Set("X-Content-Type-Options", "nosniff");
  WriteHeader(code);
  body.assign(text);
  body.push_back('\n');
}

void Response::Redirect(int code, std::string_view location) {
  headers.Set("Location", EscapeHeaderBytes(location));
  WriteHeader(code);
}

void Response::Upgrade(const Request& r, std::function<void(std::shared_ptr<WebSocket>)> onOpen) {
  if (!r.IsWebSocketUpgrade()) {
    Error(400, "Bad Request");
    return;
  }
  if (!OriginMatchesHost(r)) {
    Error(403, "Forbidden");
    return;
  }
  // Assigned directly, so it overrides an earlier status, which WriteHeader would keep.
  status = 101;
  upgrade = std::move(onOpen);
}

bool OriginMatchesHost(const Request& r) {
  std::string origin = r.headers.Get("Origin");
  if (origin.empty()) return true;
  size_t p = origin.find("://");
  if (p == std::string::npos) return false;
  std::string_view hostport = std::string_view(origin).substr(p + 3);
  hostport = hostport.substr(0, hostport.find('/'));
  return !hostport.empty() && EqualFoldASCII(hostport, r.host);
}

std::string EscapeRedirectMessage(std::string_view text) {
  std::string t(text);
  for (auto& c : t) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  if (t.size() > 300) {
    // With a two-byte character at 299 and 300, the cut steps back from 300 to 299 and drops it
    // whole. The limit applies before escaping, so the result can reach 900 bytes.
    size_t cut = 300;
    // Step back over continuation bytes so no character is split.
    while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
    t.resize(cut);
  }
  return QueryEscape(t);
}

// Codes outside this list give an empty text; the returned views point to literals and stay valid.
std::string_view StatusText(int code) {
  switch (code) {
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

}  // namespace dodive::http
