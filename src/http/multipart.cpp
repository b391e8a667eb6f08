/*
 * Parses a multipart/form-data body that arrives in chunks of any size. Feed appends each chunk to
 * a buffer and runs a state machine over it: text before the first boundary, the rest of a
 * boundary line, part headers, part data. Headers go to startPart, data to emit and the end of a
 * part to endPart, which hands the finished field or file to the caller's form. Feed returns false
 * both at the closing boundary and on failure, so Finish must be called to tell the two apart.
 */
#include "http/multipart.h"

#include <stdlib.h>
#include <unistd.h>

#include "textfmt/textfmt.h"

namespace dodive::http {

namespace {

using textfmt::AsciiLower;
using textfmt::TrimSpace;

// Parameter `key` of a header value like `form-data; name="x"; filename="y"`.
std::optional<std::string> HeaderParam(std::string_view v, std::string_view key) {
  // Text before the first ';' is the main value and is skipped. Parameter names are lowercased
  // before the comparison, so key must be passed in lowercase. The first match wins.
  size_t semi = v.find(';');
  while (semi != std::string_view::npos) {
    v = v.substr(semi + 1);
    std::string_view part = v;
    // A quoted value may contain ';'.
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string k = AsciiLower(TrimSpace(part.substr(0, eq)));
    std::string_view rest = TrimSpace(part.substr(eq + 1));
    std::string val;
    size_t consumed = 0;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      // A backslash takes the next character literally, so "a\"b" yields a"b and the escaped quote
      // does not end the value.
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        val.push_back(rest[i]);
      }
      consumed = i + 1;
    } else {
      size_t e = rest.find(';');
      val = std::string(TrimSpace(rest.substr(0, e)));
      consumed = e == std::string_view::npos ? rest.size() : e;
    }
    if (k == key) return val;
    // Resumes the search behind the value, so that a ';' inside quotes is not taken for a
    // separator. With v = ` name="a;b"; filename="c"` the value starts at 6 and takes 5
    // characters, so the search goes on at 11, the real ';'. The min covers a missing closing
    // quote, where consumed is one past the end.
    size_t off = static_cast<size_t>(rest.data() - v.data()) + std::min(consumed, rest.size());
    v = v.substr(off);
    semi = v.find(';');
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> MultipartBoundary(std::string_view contentType) {
  std::string_view mt = TrimSpace(contentType.substr(0, contentType.find(';')));
  if (AsciiLower(mt) != "multipart/form-data") return std::nullopt;
  auto b = HeaderParam(contentType, "boundary");
  if (!b || b->empty() || b->size() > 70) return std::nullopt;
  return b;
}

namespace {
constexpr const char* kSpoolFull =
    "multipart: too many uploads at once, temporary space is used up";
}  // namespace

// The form is not owned and must outlive the parser. Parts are added to it as they complete, so
// after a failure it still holds the earlier ones.
MultipartParser::MultipartParser(std::string boundary, std::string tempDir, MultipartForm* out,
                                 std::shared_ptr<SpoolBudget> spool)
    : delim_("\r\n--" + boundary),
      tempDir_(std::move(tempDir)),
      out_(out),
      spool_(std::move(spool)) {
  // The first boundary may open the body without a preceding line break.
  buf_ = "\r\n";
}

// The file is still open only if parsing stopped inside a part, and its partial copy is then
// deleted. Files of completed parts were closed by endPart and belong to the form.
MultipartParser::~MultipartParser() {
  if (fp_) {
    std::fclose(fp_);
    if (!file_.path.empty()) ::unlink(file_.path.c_str());
  }
}

// Keeps the first error, and the Done state makes each later Feed return false at once.
void MultipartParser::fail(std::string msg) {
  if (err_.empty()) err_ = std::move(msg);
  state_ = State::Done;
}

bool MultipartParser::startPart(std::string_view block) {
  name_.clear();
  value_.clear();
  file_ = FormFile{};
  isFile_ = false;
  std::string disposition, ctype;
  while (!block.empty()) {
    size_t e = block.find("\r\n");
    std::string_view line = block.substr(0, e);
    block = e == std::string_view::npos ? std::string_view{} : block.substr(e + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string k = AsciiLower(TrimSpace(line.substr(0, colon)));
    std::string_view v = TrimSpace(line.substr(colon + 1));
    if (k == "content-disposition") disposition = v;
    if (k == "content-type") ctype = v;
  }
  auto name = HeaderParam(disposition, "name");
  if (AsciiLower(TrimSpace(std::string_view(disposition).substr(0, disposition.find(';')))) !=
          "form-data" ||
      !name) {
    // Parts without a form name are skipped like the platform does.
    name_.clear();
    // With an empty name_, emit and endPart discard the part's data without an error.
    return true;
  }
  name_ = *name;
  auto filename = HeaderParam(disposition, "filename");
  if (filename) {
    isFile_ = true;
    file_.field = name_;
    // Only the base name of a client path is kept.
    std::string fn = *filename;
    size_t slash = fn.find_last_of("/\\");
    if (slash != std::string::npos) fn = fn.substr(slash + 1);
    file_.filename = fn;
    file_.contentType = ctype.empty() ? "application/octet-stream" : ctype;
  }
  return true;
}

bool MultipartParser::emit(std::string_view data) {
  if (data.empty() || name_.empty()) return true;
  if (!isFile_) {
    // The count is not reset between parts, so the limit covers all plain fields of the body
    // together. File data is not counted here.
    fieldBytes_ += data.size();
    if (fieldBytes_ > kMaxFieldBytes) {
      fail("multipart: message too large");
      return false;
    }
    value_.append(data);
    return true;
  }
  file_.size += static_cast<int64_t>(data.size());
  // Small files stay in memory. The first piece that would pass kMemFileBytes moves the file to
  // disk, and once fp_ is set all later data goes there too.
  if (!fp_ && file_.data.size() + data.size() <= kMemFileBytes) {
    file_.data.append(data);
    return true;
  }
  if (!fp_) {
    std::string tmpl = tempDir_ + "/upload-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
      fail("multipart: cannot create temporary file");
      return false;
    }
    fp_ = ::fdopen(fd, "wb");
    file_.path = tmpl;
    file_.lease = std::make_shared<SpoolLease>();
    file_.lease->budget = spool_;
    // The bytes collected in memory are charged to the budget before they are written. The current
    // piece is charged separately below, so nothing counts twice.
    if (!file_.lease->Grow(file_.data.size())) {
      fail(kSpoolFull);
      return false;
    }
    if (!file_.data.empty() &&
        std::fwrite(file_.data.data(), 1, file_.data.size(), fp_) != file_.data.size()) {
      fail("multipart: write temporary file");
      return false;
    }
    file_.data.clear();
    file_.data.shrink_to_fit();
  }
  if (!file_.lease->Grow(data.size())) {
    fail(kSpoolFull);
    return false;
  }
  if (std::fwrite(data.data(), 1, data.size(), fp_) != data.size()) {
    fail("multipart: write temporary file");
    return false;
  }
  return true;
}

bool MultipartParser::endPart() {
  if (name_.empty()) return true;
  if (!isFile_) {
    out_->fields.Add(name_, std::move(value_));
  } else {
    if (fp_) {
      // Closing flushes stdio's buffer, so a full disk may show up only here. The file joins the
      // form only after a successful close.
      if (std::fclose(fp_) != 0) {
        fp_ = nullptr;
        fail("multipart: write temporary file");
        return false;
      }
      fp_ = nullptr;
    }
    out_->files.push_back(std::move(file_));
    file_ = FormFile{};
  }
  name_.clear();
  return true;
}

bool MultipartParser::Feed(std::string_view chunk) {
  if (state_ == State::Done) return false;
  buf_.append(chunk);
  size_t pos = 0;
  for (;;) {
    std::string_view b = std::string_view(buf_).substr(pos);
    if (state_ == State::Preamble) {
      size_t f = b.find(delim_);
      if (f == std::string_view::npos) {
        // Text before the first boundary is dropped, except for a tail that could be the start of
        // a boundary split between two chunks.
        size_t keep = std::min(b.size(), delim_.size() - 1);
        pos += b.size() - keep;
        break;
      }
      pos += f + delim_.size();
      state_ = State::AfterDelim;
    } else if (state_ == State::AfterDelim) {
      // Transport padding (blanks) may follow the boundary.
      size_t i = 0;
      while (i < b.size() && (b[i] == ' ' || b[i] == '\t')) ++i;
      // Two more bytes decide between a closing "--" and a line break. Nothing is consumed until
      // they arrive, so the blanks are scanned again on the next call.
      if (b.size() - i < 2) break;
      if (b.substr(i, 2) == "--") {
        state_ = State::Done;
        buf_.clear();
        return false;
      }
      if (b.substr(i, 2) != "\r\n") {
        fail("multipart: malformed boundary");
        return false;
      }
      pos += i + 2;
      state_ = State::Headers;
    } else if (state_ == State::Headers) {
      size_t f = b.find("\r\n\r\n");
      if (f == std::string_view::npos && b.substr(0, 2) == "\r\n") f = 0;  // no headers at all
      if (f == std::string_view::npos) {
        // Limits how much is buffered while the blank line that ends the headers has yet to
        // arrive.
        if (b.size() > kMaxHeaderBytes) {
          fail("multipart: part headers too large");
          return false;
        }
        break;
      }
      if (f == 0 && b.substr(0, 2) == "\r\n" && b.substr(0, 4) != "\r\n\r\n") {
        if (!startPart({})) return false;
        pos += 2;
      } else {
        if (!startPart(b.substr(0, f))) return false;
        pos += f + 4;
      }
      state_ = State::Data;
    } else if (state_ == State::Data) {
      size_t f = b.find(delim_);
      if (f == std::string_view::npos) {
        // The last delim_.size() - 1 bytes may begin a boundary that the next chunk completes, so
        // they are held back. For boundary "AB" the delimiter has 6 bytes: of 20 buffered bytes 15
        // are emitted and 5 stay.
        size_t keep = std::min(b.size(), delim_.size() - 1);
        if (!emit(b.substr(0, b.size() - keep))) return false;
        pos += b.size() - keep;
        break;
      }
      if (!emit(b.substr(0, f)) || !endPart()) return false;
      pos += f + delim_.size();
      state_ = State::AfterDelim;
    } else {
      return false;
    }
  }
  // Consumed bytes are removed only after the loop, because pos and the views taken from buf_ rely
  // on it staying unchanged until then.
  buf_.erase(0, pos);
  return true;
}

Status MultipartParser::Finish() {
  // The error is checked first because fail also sets Done. Without an error, Done means the
  // closing boundary was seen, so an empty or truncated body is reported as EOF.
  if (!err_.empty()) return Err(err_);
  if (state_ != State::Done) return Err("multipart: NextPart: EOF");
  return Ok();
}

}  // namespace dodive::http
