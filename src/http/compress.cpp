#include "http/compress.h"

#include <zlib.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>

namespace dodive::http {

namespace {

bool Compressible(std::string_view ct) {
  std::string t(ct.substr(0, ct.find(';')));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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
    header = c == std::string_view::npos ? std::string_view{} : header.substr(c + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    size_t semi = item.find(';');
    std::string_view name = item.substr(0, semi);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (name.size() != coding.size()) continue;
    bool eq = true;
    for (size_t i = 0; i < name.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(name[i])) != coding[i]) eq = false;
    }
    if (!eq) continue;
    if (semi != std::string_view::npos) {
      std::string_view q = item.substr(semi + 1);
      size_t qp = q.find("q=");
      if (qp != std::string_view::npos) {
        double v = std::atof(std::string(q.substr(qp + 2)).c_str());
        if (v <= 0) return false;
      }
    }
    return true;
  }
  return false;
}

std::optional<std::string> Deflate(std::string_view in, int level, bool gzip) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  std::string out;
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

}  // namespace

Middleware compress(int level) {
  return [level](Handler next) -> Handler {
    return [level, next = std::move(next)](Request& r, Response& w) {
      next(r, w);
      if (w.upgrade || w.stream || !w.filePath.empty() || w.body.empty()) return;
      if (w.status == 204 || w.status == 304 || (w.status >= 100 && w.status < 200)) return;
      if (w.headers.Has("Content-Encoding")) return;
      if (!Compressible(w.headers.Get("Content-Type"))) return;
      std::string ae = r.headers.Get("Accept-Encoding");
      const char* coding = Accepts(ae, "gzip")      ? "gzip"
                           : Accepts(ae, "deflate") ? "deflate"
                                                    : nullptr;
      w.headers.Add("Vary", "Accept-Encoding");
      if (!coding) return;
      auto z = Deflate(w.body, level, coding[0] == 'g');
      if (!z) return;
      w.body = std::move(*z);
      w.headers.Set("Content-Encoding", coding);
      w.headers.Del("Content-Length");
    };
  };
}

}  // namespace dodive::http
