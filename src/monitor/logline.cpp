#include "monitor/logline.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <vector>

#include "textfmt/textfmt.h"

namespace dodive::monitor {

namespace {

// ' ' and '\t' '\n' '\v' '\f' '\r' (9 to 13).
inline bool isSpace(char c) {
  return c == ' ' || static_cast<unsigned char>(c) - 9u <= 4u;
}

// True when no byte of s has its high bit set (eight bytes at a time).
bool isASCII(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t acc = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    acc |= w;
  }
  for (; n > 0; ++p, --n) acc |= static_cast<unsigned char>(*p);
  return (acc & 0x8080808080808080ull) == 0;
}

// ' ' and the control bytes below it.
inline bool isLow(char c) {
  return static_cast<unsigned char>(c) <= ' ';
}

// The first byte from p on (before end) that is ' ' or below it; end when there is none.
const char* nextLowByte(const char* p, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time: a byte below 0x21 sets its high bit in m. A borrow only runs
    // upwards from such a byte, so the lowest bit set in m marks the first one exactly.
    for (; end - p >= 8; p += 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      const uint64_t m = (w - 0x2121212121212121ull) & ~w & 0x8080808080808080ull;
      if (m != 0) return p + (std::countr_zero(m) >> 3);
    }
  }
  while (p < end && !isLow(*p)) ++p;
  return p;
}

std::optional<int64_t> decimal(std::string_view s) {
  // Plain digits that cannot overflow (all the fields HAProxy writes) without from_chars.
  if (!s.empty() && s.size() <= 18) {
    int64_t v = 0;
    size_t i = 0;
    for (; i < s.size(); ++i) {
      auto d = static_cast<unsigned>(static_cast<unsigned char>(s[i]) - '0');
      if (d > 9) break;
      v = v * 10 + d;
    }
    if (i == s.size()) return v;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string ToValidUTF8(std::string_view s) {
  // Plain ASCII, as nearly every log field is, is valid as it stands.
  if (isASCII(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = textfmt::ValidRuneLen(s, i);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::optional<std::string_view> haproxyRecord(std::string_view line) {
  size_t close = line.find("]:");
  if (close == std::string_view::npos) return std::nullopt;
  size_t d = close;
  while (d > 0 && line[d - 1] >= '0' && line[d - 1] <= '9') --d;
  if (d == close) return std::nullopt;  // no digits
  constexpr std::string_view tag = "haproxy[";
  if (d < tag.size() || line.substr(d - tag.size(), tag.size()) != tag) return std::nullopt;
  size_t start = d - tag.size();
  if (start > 0 && !isSpace(line[start - 1])) return std::nullopt;
  // A program whose tag has no pid ("postfix/smtpd: ...") ends its tag with ": " before any
  // text it logs: a tag after that point is part of a message.
  for (size_t i = 0; i + 1 < start; ++i)
    if (line[i] == ':' && line[i + 1] == ' ') return std::nullopt;
  return line.substr(close + 2);
}

std::string displayName(std::string_view name) {
  for (std::string_view p : {"be_http_", "be_tcp_", "fe_http_", "fe_tcp_"}) {
    if (name.starts_with(p)) return std::string(name.substr(p.size()));
  }
  return std::string(name);
}

namespace {

std::string_view captureView(std::string_view record) {
  size_t q = record.find('"');
  if (q != std::string_view::npos) record = record.substr(0, q);
  size_t open = record.find('{');
  if (open == std::string_view::npos) return {};
  size_t close = record.find('}', open + 1);
  if (close == std::string_view::npos) return {};
  std::string_view in = record.substr(open + 1, close - open - 1);
  return in.substr(0, in.find('|'));
}

// s itself when it is plain ASCII, else its mended copy kept in slot.
std::string_view validView(std::string_view s, std::string& slot) {
  if (isASCII(s)) return s;
  slot = ToValidUTF8(s);
  return slot;
}

std::string_view displayView(std::string_view name) {
  // "be_" or "fe_", then "http_" or "tcp_".
  if (name.size() < 7 || (name[0] != 'b' && name[0] != 'f') || name[1] != 'e' || name[2] != '_')
    return name;
  const std::string_view rest = name.substr(3);
  if (rest.starts_with("http_")) return name.substr(8);
  if (rest.starts_with("tcp_")) return name.substr(7);
  return name;
}

}  // namespace

std::string captureField(std::string_view record) {
  return std::string(captureView(record));
}

int64_t parseTimer(std::string_view field, int k) {
  for (int i = 0; i < k; ++i) {
    size_t s = field.find('/');
    if (s == std::string_view::npos) return -1;
    field = field.substr(s + 1);
  }
  auto v = decimal(field.substr(0, field.find('/')));
  return v && *v >= 0 ? *v : -1;
}

int64_t trailingBytes(std::string_view record) {
  size_t q = record.rfind('"');
  if (q == std::string_view::npos) return 0;
  std::string_view rest = record.substr(q + 1);
  size_t b = 0;
  while (b < rest.size() && isSpace(rest[b])) ++b;
  size_t e = b;
  while (e < rest.size() && !isSpace(rest[e])) ++e;
  auto v = decimal(rest.substr(b, e - b));
  return v && *v >= 0 ? *v : 0;
}

std::optional<LogRecord> parseLine(std::string_view line) {
  auto rec = haproxyRecord(line);
  if (!rec) return std::nullopt;
  return parseRecord(*rec);
}

std::optional<LogRecord> parseRecord(std::string_view record) {
  LogView v;
  if (!parseRecordView(record, v)) return std::nullopt;
  LogRecord r;
  r.clientIP = std::string(v.clientIP);
  r.frontend = std::string(v.frontend);
  r.displayFrontend = std::string(v.displayFrontend);
  r.backend = std::string(v.backend);
  r.server = std::string(v.server);
  r.displayBackend = std::string(v.displayBackend);
  r.status = v.status;
  for (int k = 0; k < 5; ++k) r.timers[k] = v.timers[k];
  r.bytesSent = v.bytesSent;
  r.serial = std::string(v.serial);
  r.bytesReceived = v.bytesReceived;
  r.request = std::string(v.request);
  return r;
}

int SplitFields(std::string_view text, std::span<std::string_view> fields) {
  const char* p = text.data();
  const char* const end = p + text.size();
  size_t n = 0;
  while (n < fields.size()) {
    while (p < end && isSpace(*p)) ++p;
    if (p == end) break;
    const char* const start = p;
    // Every byte above ' ' belongs to the field; of those below, only ' ' and 9..13 end it.
    for (;;) {
      p = nextLowByte(p, end);
      if (p == end || isSpace(*p)) break;
      ++p;
    }
    fields[n++] = std::string_view(start, static_cast<size_t>(p - start));
  }
  return static_cast<int>(n);
}

bool parseRecordView(std::string_view record, LogView& r) {
  // The first seven fields are enough; the quoted request and captures are read apart.
  std::string_view f[7];
  const int n = SplitFields(record, f);
  if (n < 6) return false;
  // The five timers: exactly four "/" (TCP and other non-request lines have fewer).
  std::string_view t[5];
  {
    const std::string_view tf = f[4];
    size_t k = 0, from = 0;
    for (size_t i = 0; i < tf.size(); ++i) {
      if (tf[i] != '/') continue;
      if (k == 4) return false;
      t[k++] = tf.substr(from, i - from);
      from = i + 1;
    }
    if (k != 4) return false;
    t[4] = tf.substr(from);
  }
  auto status = decimal(f[5]);
  if (!status || *status < 100 || *status > 599) return false;

  // Nearly every line is plain ASCII: then no field needs the UTF-8 check of its own.
  const bool ascii = isASCII(record);
  auto valid = [ascii](std::string_view s, std::string& slot) {
    return ascii ? s : validView(s, slot);
  };
  r.status = static_cast<int>(*status);
  std::string_view client = f[0];
  if (size_t c = client.rfind(':'); c != std::string_view::npos) client = client.substr(0, c);
  r.clientIP = valid(client, r.mended[0]);
  std::string_view fe = f[2];
  if (fe.ends_with('~')) fe.remove_suffix(1);
  r.frontend = valid(fe, r.mended[1]);
  r.displayFrontend = displayView(r.frontend);
  std::string_view bs = f[3];
  size_t slash = bs.find('/');
  r.backend = valid(bs.substr(0, slash), r.mended[2]);
  r.server = slash == std::string_view::npos ? std::string_view()
                                             : valid(bs.substr(slash + 1), r.mended[3]);
  r.displayBackend = r.backend.starts_with("be_") ? displayView(r.backend) : std::string_view();
  for (int k = 0; k < 5; ++k) {
    auto v = decimal(t[k]);
    r.timers[k] = v && *v >= 0 ? *v : -1;
  }
  r.bytesSent = 0;
  if (n >= 7) {
    auto b = decimal(f[6]);
    r.bytesSent = b ? *b : 0;
  }
  r.request = {};
  if (size_t q1 = record.find('"'); q1 != std::string_view::npos) {
    size_t q2 = record.find('"', q1 + 1);
    if (q2 != std::string_view::npos)
      r.request = valid(record.substr(q1 + 1, q2 - q1 - 1), r.mended[4]);
  }
  r.serial = {};
  r.bytesReceived = 0;
  if (r.frontend.starts_with("fe_httpcert_")) {
    r.serial = valid(captureView(record), r.mended[5]);
    if (!r.serial.empty()) r.bytesReceived = trailingBytes(record);
  }
  return true;
}

}  // namespace dodive::monitor
