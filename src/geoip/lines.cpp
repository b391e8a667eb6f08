/*
 * Turns bytes from a stream, memory or gzip data into lines. LineReader pulls chunks from a
 * Source, and GzipSource is itself a Source that pulls from another, so they stack. A read of 0
 * bytes means the end of input at each level, and errors are passed up unchanged.
 */
#include "geoip/lines.h"

#include <cstring>

namespace dodive::geoip::detail {

namespace {
constexpr size_t kChunk = 64u << 10;
}

Result<size_t> StreamSource::Read(char* buf, size_t n) {
  in_.read(buf, static_cast<std::streamsize>(n));
  auto got = static_cast<size_t>(in_.gcount());
  // Bytes read before a failure are handed out first; the next call reports the error.
  if (got == 0 && in_.bad()) return Err("read error");
  return got;
}

Result<size_t> BytesSource::Read(char* buf, size_t n) {
  size_t k = std::min(n, b_.size());
  std::memcpy(buf, b_.data(), k);
  b_.remove_prefix(k);
  return k;
}

GzipSource::GzipSource(Source& in) : in_(in), inBuf_(new char[kChunk]) {
  init_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
}

GzipSource::~GzipSource() {
  if (init_) inflateEnd(&zs_);
}

Result<size_t> GzipSource::Read(char* buf, size_t n) {
  if (!init_) return Err("gzip: init failed");
  zs_.next_out = reinterpret_cast<Bytef*>(buf);
  zs_.avail_out = static_cast<uInt>(n);
  // Runs until there is some output, because returning 0 for input that has produced nothing yet
  // would look like the end.
  while (zs_.avail_out == n) {
    if (zs_.avail_in == 0 && !eof_) {
      auto r = in_.Read(inBuf_.get(), kChunk);
      if (!r) return std::unexpected(r.error());
      if (*r == 0) {
        eof_ = true;
      } else {
        zs_.next_in = reinterpret_cast<Bytef*>(inBuf_.get());
        zs_.avail_in = static_cast<uInt>(*r);
      }
    }
    if (zs_.avail_in == 0 && eof_) {
      if (!sawData_) return Err("gzip: invalid header");
      if (!atStreamEnd_) return Err("gzip: unexpected EOF");
      return size_t{0};
    }
    if (atStreamEnd_) {
      // Another member follows.
      if (inflateReset(&zs_) != Z_OK) return Err("gzip: reset failed");
      atStreamEnd_ = false;
    }
    sawData_ = true;
    int rc = inflate(&zs_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      atStreamEnd_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return Errf("gzip: {}", zs_.msg ? zs_.msg : "invalid data");
    }
  }
  return n - zs_.avail_out;
}

Result<bool> LineReader::Next(std::string_view& line) {
  while (true) {
    auto nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      if (nl - pos_ > kMaxLine) return Err("Zeile länger als 1 MiB");
      // The view points into buf_ and is valid only until the next call, which may move or grow
      // the buffer.
      line = std::string_view(buf_).substr(pos_, nl - pos_);
      pos_ = nl + 1;
      return true;
    }
    if (buf_.size() - pos_ > kMaxLine) return Err("Zeile länger als 1 MiB");
    if (eof_) {
      if (pos_ >= buf_.size()) return false;
      // The last line may lack its line feed.
      line = std::string_view(buf_).substr(pos_);
      pos_ = buf_.size();
      return true;
    }
    if (pos_ > 0) {
      // Lines already returned are dropped before reading on, so the buffer holds little more than
      // one unfinished line.
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    size_t old = buf_.size();
    buf_.resize(old + kChunk);
    auto r = src_.Read(buf_.data() + old, kChunk);
    if (!r) return std::unexpected(r.error());
    buf_.resize(old + *r);
    if (*r == 0) eof_ = true;
  }
}

}  // namespace dodive::geoip::detail
