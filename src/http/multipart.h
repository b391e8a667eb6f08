// Streaming parser of multipart/form-data bodies. It is fed the body in chunks and never holds
// more than one chunk plus a boundary's length of it: ordinary fields are collected in memory
// (at most 10 MiB in all), file parts stay in memory up to 1 MiB and are then written on to a
// temporary file, so uploads of any size within the body limit cost little memory. Bytes on
// disk count against the listener's spool budget until the form is destroyed.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/http.h"

namespace dodive::http {

// The boundary parameter of a multipart/form-data Content-Type, or nullopt.
std::optional<std::string> MultipartBoundary(std::string_view contentType);

class MultipartParser {
 public:
  static constexpr size_t kMaxFieldBytes = 10u << 20;
  static constexpr size_t kMemFileBytes = 1u << 20;
  static constexpr size_t kMaxHeaderBytes = 16u << 10;

  // `spool` (may be null) bounds the bytes written to temporary files across requests.
  MultipartParser(std::string boundary, std::string tempDir, MultipartForm* out,
                  std::shared_ptr<SpoolBudget> spool = nullptr);
  ~MultipartParser();
  MultipartParser(const MultipartParser&) = delete;
  MultipartParser& operator=(const MultipartParser&) = delete;

  // Consumes the next chunk; false once the parser failed or reached the end.
  bool Feed(std::string_view chunk);
  // Checks that the closing boundary was seen.
  Status Finish();
  bool Failed() const { return !err_.empty(); }
  const std::string& ErrorText() const { return err_; }

 private:
  enum class State { Preamble, AfterDelim, Headers, Data, Done };
  void fail(std::string msg);
  bool startPart(std::string_view headerBlock);
  bool emit(std::string_view data);
  bool endPart();

  std::string delim_;  // "\r\n--" + boundary
  std::string tempDir_;
  MultipartForm* out_;
  std::shared_ptr<SpoolBudget> spool_;
  std::string buf_;
  State state_ = State::Preamble;
  std::string err_;
  size_t fieldBytes_ = 0;
  // Current part.
  bool isFile_ = false;
  std::string name_;
  std::string value_;
  FormFile file_;
  FILE* fp_ = nullptr;
};

}  // namespace dodive::http
