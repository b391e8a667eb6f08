// Line reading for the dataset and registry parsers: a byte source (stream, memory, gzip over
// either) cut into lines of at most 1 MiB.
#pragma once

#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include <zlib.h>

#include "base/error.h"

namespace dodive::geoip::detail {

inline constexpr size_t kMaxLine = 1u << 20;

class Source {
 public:
  virtual ~Source() = default;
  // Bytes read into buf (0: end of input).
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class StreamSource final : public Source {
 public:
  explicit StreamSource(std::istream& in) : in_(in) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::istream& in_;
};

class BytesSource final : public Source {
 public:
  explicit BytesSource(std::string_view b) : b_(b) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view b_;
};

// Decompresses one gzip stream (or several in a row) from another source.
class GzipSource final : public Source {
 public:
  explicit GzipSource(Source& in);
  ~GzipSource() override;
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  Source& in_;
  z_stream zs_{};
  bool init_ = false;
  bool eof_ = false;
  bool atStreamEnd_ = false;
  bool sawData_ = false;
  std::unique_ptr<char[]> inBuf_;
};

class LineReader {
 public:
  explicit LineReader(Source& src) : src_(src) {}
  // The next line without its line feed; false at the end of input.
  Result<bool> Next(std::string_view& line);

 private:
  Source& src_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

}  // namespace dodive::geoip::detail
