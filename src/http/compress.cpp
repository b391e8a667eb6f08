/*
 * Compresses response bodies with zlib, by two routes that share the content type and
 * Accept-Encoding checks. The compress middleware runs the handler first and then replaces a
 * finished body in one step. EncodedBody instead compresses while the handler writes, gathering
 * input in pending_ and appending output to the response body, so the whole plain text need not be
 * held at once. It sets Content-Encoding itself, which makes the middleware leave that response
 * alone. Finish or the destructor must run before the body is complete.
 */
#include "http/compress.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "textfmt/textfmt.h"

namespace dodive::http {

namespace {

bool Compressible(std::string_view ct) {
  // Parameters are cut off before the comparison: "text/html; charset=utf-8" is matched as
  // "text/html".
  std::string_view media = ct.substr(0, ct.find(';'));
  while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
  std::string t = textfmt::AsciiLower(media);
  static const char* kTypes[] = {"text/html",
                                 "text/css",
                                 "text/plain",
                                 "text/javascript",
                                 "application/javascript",
                                 "application/x-javascript",
                                 "application/json",
                                 "application/atom+xml",
                                 "application/rss+xml",
                                 "image/svg+xml"};
  for (const char* k : kTypes) {
    if (t == k) return true;
  }
  return false;
}

// Whether Accept-Encoding lists the coding with a non-zero weight.
bool Accepts(std::string_view header, std::string_view coding) {
  while (!header.empty()) {
    size_t c = header.find(',');
    std::string_view item = header.substr(0, c);
    // The header moves on before the name is compared, so the `continue` below cannot loop on the
    // same item; after the last item it is empty.
    header = c == std::string_view::npos ? std::string_view{} : header.substr(c + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    size_t semi = item.find(';');
    std::string_view name = item.substr(0, semi);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (!textfmt::EqualFoldASCII(name, coding)) continue;  // `coding` is lower-case
    if (semi != std::string_view::npos) {
      std::string_view q = item.substr(semi + 1);
      size_t qp = q.find("q=");
      if (qp != std::string_view::npos) {
        double v = std::atof(std::string(q.substr(qp + 2)).c_str());
        // With "gzip;q=0, deflate" this refuses gzip, and ChooseCoding then settles on deflate.
        if (v <= 0) return false;
      }
    }
    return true;
  }
  return false;
}

std::optional<std::string> Deflate(std::string_view in, int level, bool gzip) {
  z_stream zs{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip wrapper; plain 15 gives the zlib
  // wrapper that HTTP calls "deflate".
  if (deflateInit2(&zs, level, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  std::string out;
  // The output is sized for the worst case, so one Z_FINISH call can complete the stream; any
  // result but Z_STREAM_END is dropped.
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(n);
  return out;
}

// The coding for the request's Accept-Encoding: "gzip", "deflate" or none.
const char* ChooseCoding(const Request& r) {
  std::string ae = r.headers.Get("Accept-Encoding");
  return Accepts(ae, "gzip") ? "gzip" : Accepts(ae, "deflate") ? "deflate" : nullptr;
}

constexpr size_t kPendingMax = 64u << 10;

}  // namespace

struct EncodedBody::Stream {
  z_stream zs{};
  bool ok = false;
};

EncodedBody::EncodedBody(const Request& r, Response& w, std::string_view contentType, int level)
    : w_(w) {
  w_.WriteHeader(200);
  w_.headers.Set("Content-Type", contentType);
  // Without a coding the body stays plain, and the middleware adds the Vary header.
  const char* coding = Compressible(contentType) ? ChooseCoding(r) : nullptr;
  if (!coding) return;
  // Held on the heap because zlib's state points back to its z_stream, which must not move between
  // init and end.
  auto z = std::make_unique<Stream>();
  z->ok = deflateInit2(&z->zs, level, Z_DEFLATED, coding[0] == 'g' ? 15 + 16 : 15, 8,
                       Z_DEFAULT_STRATEGY) == Z_OK;
  if (!z->ok) return;
  z_ = std::move(z);
  w_.headers.Add("Vary", "Accept-Encoding");
  w_.headers.Set("Content-Encoding", coding);
  w_.headers.Del("Content-Length");
  pending_.reserve(kPendingMax);
}

EncodedBody::~EncodedBody() {
  Finish();
}

// Compresses all of pending_ onto the end of the body. Callers check z_ first, as it is
// dereferenced here.
void EncodedBody::Deflate(int flush) {
  z_stream& zs = z_->zs;
  zs.next_in = reinterpret_cast<Bytef*>(pending_.data());
  zs.avail_in = static_cast<uInt>(pending_.size());
  int rc;
  do {
    size_t room = std::max<size_t>(deflateBound(&zs, zs.avail_in), 4096);
    size_t at = w_.body.size();
    // Growing by at least half keeps repeated appends from copying the body each time: at
    // 1,000,000 bytes with room 70,000, it reserves 1,500,000.
    if (w_.body.capacity() < at + room) w_.body.reserve(std::max(at + room, at + at / 2));
    w_.body.resize(at + room);
    zs.next_out = reinterpret_cast<Bytef*>(w_.body.data() + at);
    zs.avail_out = static_cast<uInt>(room);
    rc = deflate(&zs, flush);
    // Cuts off the unused part of the room, so the next round appends right behind the real
    // output.
    w_.body.resize(at + room - zs.avail_out);
  } while (rc == Z_OK && (zs.avail_in > 0 || (flush == Z_FINISH && zs.avail_out == 0)));
  pending_.clear();
}

void EncodedBody::Write(std::string_view data) {
  if (done_) return;
  if (!z_) {
    w_.body.append(data);
    return;
  }
  pending_.append(data);
  if (pending_.size() >= kPendingMax) Deflate(Z_NO_FLUSH);
}

void EncodedBody::Finish() {
  if (done_) return;
  // Set first, so the destructor after an explicit Finish does nothing and later writes are
  // ignored.
  done_ = true;
  if (!z_) return;
  Deflate(Z_FINISH);
  deflateEnd(&z_->zs);
  z_.reset();
  std::string().swap(pending_);
}

// Throws away the output, even after Finish, and removes the coding headers so that a different,
// plain response can be built.
void EncodedBody::Discard() {
  if (!done_) {
    done_ = true;
    if (z_) deflateEnd(&z_->zs);
    z_.reset();
    std::string().swap(pending_);
  }
  std::string().swap(w_.body);
  w_.status = 0;
  w_.headers.Del("Content-Encoding");
  w_.headers.Del("Vary");
}

Middleware compress(int level) {
  return [level](Handler next) -> Handler {
    return [level, next = std::move(next)](Request& r, Response& w) {
      next(r, w);
      if (w.upgrade || w.stream || !w.filePath.empty() || w.body.empty()) return;
      if (w.status == 204 || w.status == 304 || (w.status >= 100 && w.status < 200)) return;
      if (w.headers.Has("Content-Encoding")) return;
      if (!Compressible(w.headers.Get("Content-Type"))) return;
      const char* coding = ChooseCoding(r);
      // Added even when the body stays plain, because caches must know that the answer depends on
      // Accept-Encoding.
      w.headers.Add("Vary", "Accept-Encoding");
      if (!coding) return;
      auto z = Deflate(w.body, level, coding[0] == 'g');
      // On failure the plain body is still untouched and goes out without a Content-Encoding.
      if (!z) return;
      w.body = std::move(*z);
      w.headers.Set("Content-Encoding", coding);
      w.headers.Del("Content-Length");
    };
  };
}

}  // namespace dodive::http
