/*
 * Converts text, bytes, durations, times and system error numbers to written form, and parses
 * durations and times back. Quote and ValidRuneLen rest on DecodeRune, which decides what counts
 * as valid UTF-8. Time formatting goes through ToTM and Strf, except in SecondFormatter, which
 * keeps the text of the last second it formatted. The two time parsers read digits at given
 * positions with digitsAt, check the ranges and leave the calendar arithmetic to clock::FromUTC.
 * Malformed input makes the parsers return nullopt.
 */
#include "textfmt/textfmt.h"
#include "textfmt/rfc3339.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace dodive::textfmt {
namespace {

// Decodes one UTF-8 rune at s[i]; returns its length, or 0 when the byte starts no valid rune.
size_t DecodeRune(std::string_view s, size_t i, char32_t& r) {
  // The caller must ensure i < s.size(). The value in r counts only when the result is not 0,
  // since a rejected sequence may already have changed it.
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    r = b;
    return 1;
  }
  size_t n;
  char32_t min;
  // The high bits of the first byte give the length and the rest start the value. For the bytes C3
  // BC, n is 2 and r starts as 3; the loop then makes it (3 << 6) | 0x3C = 0xFC, which is "ü".
  if ((b & 0xE0) == 0xC0) {
    n = 2, r = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, r = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, r = b & 0x07, min = 0x10000;
  } else {
    // A continuation byte without a start, or a byte from 0xF8 up.
    return 0;
  }
  // Checked before the loop so that s[i + k] stays inside the text when a sequence is cut off at
  // its end.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    r = (r << 6) | (c & 0x3F);
  }
  // Rejects values written with more bytes than they need (C0 80 would give 0, below the minimum
  // 0x80), values past the last code point, and surrogates, which are not valid in UTF-8.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// Works by exclusion: a code point not caught by one of these tests counts as printable, assigned
// or not.
bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  // Soft hyphen, line separator, paragraph separator and byte order mark: they are invisible or
  // break the line.
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // Matches the last two code points of each plane, which are noncharacters: 0x1FFFF & 0xFFFE is
  // 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

void FmtFrac(std::string& out, uint64_t v, int prec) {
  // v holds `prec` fractional digits; drop trailing zeros.
  char buf[24];
  int n = 0;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    // Digits come out lowest first, so they are buffered and written in reverse. With v = 50 and
    // prec = 3 the digits are 0, 5, 0: the first zero is dropped, the second is kept, and the
    // output is ".05".
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[n++] = static_cast<char>('0' + digit);
    v /= 10;
  }
  // A fraction of zero adds nothing, not even the point.
  if (print) {
    out.push_back('.');
    for (int i = n - 1; i >= 0; --i) out.push_back(buf[i]);
  }
}

}  // namespace

// The index i must lie inside s; 0 means that no valid rune starts there.
size_t ValidRuneLen(std::string_view s, size_t i) {
  char32_t r;
  return DecodeRune(s, i, r);
}

std::string_view TrimSpace(std::string_view s) {
  return Trim(s, " \t\r\n\v\f");
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  size_t b = s.find_first_not_of(cutset);
  // A text made up entirely of cutset characters, or an empty one, ends here. The result otherwise
  // is a view into s and must not outlive it.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(cutset) - b + 1);
}

namespace {
// Independent of the locale. Bytes above 0x7F stay as they are, so UTF-8 sequences survive.
char AsciiLowerByte(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLowerByte(c);
  return out;
}

std::string Join(const std::vector<std::string>& texts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out.append(sep);
    out.append(texts[i]);
  }
  return out;
}

std::string HexEncode(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char would give a negative index into digits. The byte
  // 0xAF becomes digits[10] and digits[15], "af".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLowerByte(a[i]) != AsciiLowerByte(b[i])) return false;
  }
  return true;
}

// Runs of separators count as one and those at either end are skipped, so no empty field is
// returned: "a,,b," with "," gives "a" and "b". The fields are views into s.
std::vector<std::string_view> Fields(std::string_view s, std::string_view separators) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t b = s.find_first_not_of(separators, i);
    if (b == std::string_view::npos) break;
    size_t e = s.find_first_of(separators, b);
    if (e == std::string_view::npos) e = s.size();
    out.push_back(s.substr(b, e - b));
    i = e;
  }
  return out;
}

std::string PercentEncode(std::string_view s, std::string_view keep, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Works on bytes, so a multi-byte character becomes several escapes: "ü" gives "%C3%BC".
  for (unsigned char c : s) {
    // The keep set is tested before the space rule, so a space listed in keep stays a space even
    // with space_as_plus.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || keep.find(static_cast<char>(c)) != keep.npos) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, r);
    // An invalid byte is shown as its own escape and only that byte is skipped, so decoding can
    // resume at the next one.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      // Copies the original bytes, so printable non-ASCII text stays readable.
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string QuoteStart(std::string_view s, size_t max) {
  // The limit counts bytes and may split a character, whose leftover bytes Quote then shows as \x
  // escapes. The ellipsis stands outside the closing quote, so it cannot be taken for part of the
  // text.
  return s.size() > max ? Quote(s.substr(0, max)) + "…" : Quote(s);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  bool neg = ns < 0;
  // The most negative int64_t has no positive counterpart, so 1 is added before negating and again
  // afterwards as unsigned. For -5 this gives 4 + 1 = 5.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    int prec;
    const char* unit;
    if (u < 1000) {
      out = std::to_string(u) + "ns";
      return neg ? "-" + out : out;
    } else if (u < 1'000'000) {
      prec = 3, unit = "µs";
    } else {
      prec = 6, unit = "ms";
    }
    // Whole units and remainder are split here: 1'500'000 ns gives 1 and 500'000, which FmtFrac
    // prints as ".5" for "1.5ms".
    uint64_t div = prec == 3 ? 1000 : 1'000'000;
    out = std::to_string(u / div);
    FmtFrac(out, u % div, prec);
    out += unit;
    return neg ? "-" + out : out;
  }
  uint64_t secs = u / 1'000'000'000ULL;
  uint64_t frac = u % 1'000'000'000ULL;
  uint64_t h = secs / 3600, m = (secs / 60) % 60, sec = secs % 60;
  if (h > 0) out += std::to_string(h) + "h";
  // Once there are hours the minutes are written even when 0, so 3600 seconds read "1h0m0s" and 90
  // seconds "1m30s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(sec);
  FmtFrac(out, frac, 9);
  out += "s";
  return neg ? "-" + out : out;
}

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; the sign is already gone, so "-0" passes as
  // well.
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return std::nullopt;
  // The parts add up in nanoseconds: "1h30m" is 3600e9 + 30 * 60e9 = 5400e9. The sign is applied
  // to the sum at the end, so it covers all parts.
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double v = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0'), digits = true;
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v += (s[i++] - '0') * scale;
        scale /= 10;
        digits = true;
      }
    }
    // One digit on either side of the point is enough: ".5s" and "5.s" pass, "." alone does not.
    if (!digits) return std::nullopt;
    size_t j = i;
    while (j < s.size() && !(s[j] >= '0' && s[j] <= '9') && s[j] != '.') ++j;
    // The unit reaches up to the next digit or point. In "1h 30m" it would be "h " with the blank,
    // which matches no unit and is refused.
    std::string_view unit = s.substr(i, j - i);
    long double mul;
    // Microseconds have three spellings: "us", the micro sign and the Greek letter mu, which look
    // alike but differ in their bytes.
    if (unit == "ns")
      mul = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs")
      mul = 1e3L;
    else if (unit == "ms")
      mul = 1e6L;
    else if (unit == "s")
      mul = 1e9L;
    else if (unit == "m")
      mul = 60e9L;
    else if (unit == "h")
      mul = 3600e9L;
    else
      return std::nullopt;
    total += v * mul;
    // Stays just below the int64_t limit of about 9.22e18, so the rounding and the cast below
    // cannot overflow. Testing after each part also stops absurdly long numbers.
    if (total > 9.2e18L) return std::nullopt;
    s.remove_prefix(j);
  }
  auto n = static_cast<int64_t>(std::llround(total));
  return std::chrono::nanoseconds{neg ? -n : n};
}

namespace {
std::tm ToTM(clock::TimePoint t, bool local) {
  // Rounding down, not towards zero, keeps times before 1970 in the right second: half a second
  // before the epoch belongs to second -1.
  std::time_t tt =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  if (local)
    localtime_r(&tt, &tm);
  else
    gmtime_r(&tt, &tm);
  return tm;
}
std::string Strf(const std::tm& tm, const char* layout) {
  char buf[128];
  // strftime returns 0 when the text does not fit into the buffer, and the result is then an empty
  // string.
  size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}
}  // namespace

std::string FormatPlainUTC(clock::TimePoint t) {
  return Strf(ToTM(t, false), "%Y-%m-%d %H:%M:%S");
}

std::string FormatValueUTC(clock::TimePoint t) {
  std::string out = FormatPlainUTC(t);
  // Since the floor is never later than t, the difference is never negative and can be cast to
  // unsigned. A half second gives "2026-03-01 12:00:00.5 +0000 UTC", a form ParseDBTime reads
  // back.
  auto since = t - std::chrono::floor<std::chrono::seconds>(t);
  FmtFrac(
      out,
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()),
      9);
  out += " +0000 UTC";
  return out;
}

std::string FormatLocalStamp(clock::TimePoint t) {
  return Strf(ToTM(t, true), "%Y%m%d-%H%M%S");
}
std::string FormatLocal(clock::TimePoint t, const char* layout) {
  return Strf(ToTM(t, true), layout);
}
std::string FormatUTC(clock::TimePoint t, const char* layout) {
  return Strf(ToTM(t, false), layout);
}
void SecondFormatter::fill(std::time_t t) {
  std::tm tm{};
  if (zone_ == Zone::Local)
    localtime_r(&t, &tm);
  else
    gmtime_r(&t, &tm);
  // Length, second and flag are updated together with the buffer, so they describe the same text.
  // The separate flag is needed because a last_ of 0 is itself a possible second.
  len_ = std::strftime(buf_, sizeof buf_, layout_, &tm);
  last_ = t;
  filled_ = true;
}

std::string FormatRFC3339(clock::TimePoint t) {
  return Strf(ToTM(t, false), "%Y-%m-%dT%H:%M:%SZ");
}

std::string FormatRFC3339Nano(clock::TimePoint t, bool utc) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::tm tm = ToTM(secs, !utc);
  std::string o = Strf(tm, "%Y-%m-%dT%H:%M:%S");
  if (ns > 0) {
    // Padding to nine digits keeps the leading zeros: 50'000'000 ns becomes "050000000" and then
    // ".05". As ns is above 0, at least one digit remains.
    std::string f = fmt::format("{:09d}", ns);
    while (!f.empty() && f.back() == '0') f.pop_back();
    o += "." + f;
  }
  std::string z = utc ? "+0000" : Strf(tm, "%z");
  // strftime writes the offset without a colon, so "+0100" is split into "+01" and "00". An offset
  // that does not have five characters is written as "Z", like a zero one.
  if (z == "+0000" || z.size() != 5) return o + "Z";
  return o + z.substr(0, 3) + ":" + z.substr(3);
}

namespace {

// The number of the `len` decimal digits at `pos` of `s` into `out`; false when `s` ends before
// them or one is not a digit.
bool digitsAt(std::string_view s, size_t pos, size_t len, int& out) {
  // The target is written only after all digits have passed, so a failed call leaves it unchanged.
  if (pos + len > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + len; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<clock::TimePoint> ParseRFC3339(std::string_view s) {
  int Y, M, D, h, m, sec;
  // The order matters: the length is tested before the fixed positions are indexed, and the
  // numbers are read only after each digitsAt has succeeded.
  if (!digitsAt(s, 0, 4, Y) || s.size() < 19 || s[4] != '-' || !digitsAt(s, 5, 2, M) ||
      s[7] != '-' || !digitsAt(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') ||
      !digitsAt(s, 11, 2, h) || s[13] != ':' || !digitsAt(s, 14, 2, m) || s[16] != ':' ||
      !digitsAt(s, 17, 2, sec))
    return std::nullopt;
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 59) return std::nullopt;
  // February is listed with 29 days and the next test removes the 29th in ordinary years: 2000 is
  // a leap year, 2100 is not.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
  if (D > kDays[M - 1] || (M == 2 && D == 29 && !leap)) return std::nullopt;
  size_t i = 19;
  std::chrono::nanoseconds frac{0};
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are consumed but do not change the value, so v stays below one
      // billion.
      if (i - start < 9) v = v * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start) return std::nullopt;
    // Scales the digits to nanoseconds: for ".5", v is 5 and is multiplied by ten eight times,
    // giving 500'000'000.
    for (size_t d = std::min<size_t>(i - start, 9); d < 9; ++d) v *= 10;
    frac = std::chrono::nanoseconds(v);
  }
  // The zone is compulsory here, whereas ParseDBTime takes a missing one as UTC.
  if (i >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digitsAt(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digitsAt(s, i + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // The sign covers hours and minutes together: "-01:30" is -(60 + 30) * 60 = -5400 seconds.
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // Local time minus offset gives UTC: 13:00 at +01:00 is 12:00.
  return clock::FromUTC(Y, M, D, h, m, sec, frac) - std::chrono::seconds(offset);
}

// More lenient than ParseRFC3339: the time, the seconds, the fraction and the zone may each be
// missing. A date alone means midnight UTC.
std::optional<clock::TimePoint> ParseDBTime(std::string_view s) {
  int Y, M, D, h = 0, m = 0, sec = 0;
  if (!digitsAt(s, 0, 4, Y) || s.size() < 10 || s[4] != '-' || !digitsAt(s, 5, 2, M) ||
      s[7] != '-' || !digitsAt(s, 8, 2, D))
    return std::nullopt;
  if (M < 1 || M > 12 || D < 1 || D > 31) return std::nullopt;
  size_t i = 10;
  std::chrono::nanoseconds frac{0};
  std::chrono::seconds offset{0};
  if (i < s.size()) {
    if (s[i] != ' ' && s[i] != 'T') return std::nullopt;
    // With i at 10 the hour stands at 11, the colon at 13 and the minutes at 14, so the next part
    // begins at 16.
    if (!digitsAt(s, i + 1, 2, h) || i + 3 >= s.size() + 0 || s[i + 3] != ':' ||
        !digitsAt(s, i + 4, 2, m))
      return std::nullopt;
    i += 6;
    if (i < s.size() && s[i] == ':') {
      if (!digitsAt(s, i + 1, 2, sec)) return std::nullopt;
      i += 3;
      if (i < s.size() && s[i] == '.') {
        ++i;
        int64_t v = 0;
        int digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
          // The counter stops at nine, so later digits are skipped and the scaling below still
          // pads correctly.
          if (digits < 9) v = v * 10 + (s[i] - '0'), ++digits;
          ++i;
        }
        if (digits == 0) return std::nullopt;
        for (int k = digits; k < 9; ++k) v *= 10;
        frac = std::chrono::nanoseconds{v};
      }
    }
    // Zone: "Z", "+hh:mm", "+hhmm", " +hhmm NAME", optionally followed by " m=...".
    if (i < s.size() && s[i] == ' ') ++i;
    if (i < s.size()) {
      if (s[i] == 'Z') {
        ++i;
      } else if (s[i] == '+' || s[i] == '-') {
        int sign = s[i] == '-' ? -1 : 1;
        int oh, om;
        if (!digitsAt(s, i + 1, 2, oh)) return std::nullopt;
        size_t p = i + 3;
        // The colon is optional, so "+01:00" and "+0100" are read alike.
        if (p < s.size() && s[p] == ':') ++p;
        if (!digitsAt(s, p, 2, om)) return std::nullopt;
        // For "-0330" this gives -(3 * 3600 + 30 * 60) = -12600 seconds.
        offset = std::chrono::seconds{sign * (oh * 3600 + om * 60)};
        i = p + 2;
        if (i < s.size() && s[i] == ' ') {
          // zone name (letters, digits, +, -); then an optional monotonic part
          size_t j = i + 1;
          while (j < s.size() && s[j] != ' ') ++j;
          // The name is skipped without being looked up; only the numeric offset counts.
          std::string_view name = s.substr(i + 1, j - i - 1);
          // Going back to the blank lets the final check below recognise the m= part, as in "+0000
          // m=+0.1".
          if (name.substr(0, 2) == "m=") j = i;  // no zone name, just the m= part
          i = j;
        }
      } else if (s.substr(i, 2) == "m=") {
        i = s.size();
      } else {
        return std::nullopt;
      }
    }
    // After the zone nothing may follow except a blank and an m= part, whose content is ignored.
    if (i < s.size()) {
      if (s[i] == ' ' && s.substr(i + 1, 2) == "m=")
        i = s.size();
      else
        return std::nullopt;
    }
  }
  // Second 60 is let through for leap seconds, which ParseRFC3339 refuses.
  if (h > 23 || m > 59 || sec > 60) return std::nullopt;
  auto tp = clock::FromUTC(Y, M, D, h, m, sec, frac);
  return tp - offset;
}

// Gives the German text shown for common error numbers; the others fall through to their symbolic
// name.
std::string ErrnoText(int e) {
  switch (e) {
    case ENOENT:
      return "Datei oder Ordner nicht vorhanden";
    case EACCES:
      return "Zugriff verweigert";
    case EPERM:
      return "Vorgang nicht erlaubt";
    case EROFS:
      return "Dateisystem ist schreibgeschützt";
    case ENOTDIR:
      return "kein Ordner";
    case EISDIR:
      return "ist ein Ordner";
    case EEXIST:
      return "existiert bereits";
    case ENOTEMPTY:
      return "Ordner ist nicht leer";
    case ENOSPC:
      return "kein Platz mehr auf dem Datenträger";
    case EDQUOT:
      return "Speicherkontingent überschritten";
    case EFBIG:
      return "Datei zu groß";
    case EIO:
      return "Ein-/Ausgabefehler";
    case EXDEV:
      return "liegt auf einem anderen Dateisystem";
    case ELOOP:
      return "zu viele symbolische Links";
    case ENAMETOOLONG:
      return "Name zu lang";
    // Two limits share one text: EMFILE is the limit of the process, ENFILE that of the whole
    // system.
    case EMFILE:
    case ENFILE:
      return "zu viele offene Dateien";
    case EBUSY:
      return "Gerät oder Ressource belegt";
    case ETXTBSY:
      return "Programmdatei wird gerade ausgeführt";
    case EAGAIN:
      return "Ressource vorübergehend nicht verfügbar";
    case ENOMEM:
      return "nicht genug Arbeitsspeicher";
    case EINVAL:
      return "ungültiges Argument";
    case EINTR:
      return "unterbrochen";
    case ENXIO:
      return "Gerät oder Adresse nicht vorhanden";
    case ESTALE:
      return "veralteter Verweis auf eine Datei im Netzwerk";
    default:
      break;
  }
  // A GNU extension that returns null for an unknown number, in which case the number itself is
  // printed. ECONNREFUSED, for example, gives "Systemfehler ECONNREFUSED".
  const char* name = ::strerrorname_np(e);
  return name ? fmt::format("Systemfehler {}", name) : fmt::format("Systemfehler {}", e);
}

}  // namespace dodive::textfmt
