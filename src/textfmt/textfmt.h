// Text forms shared across the system: Go-style quoting and durations (log lines, messages),
// and the two time text forms of the database.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock/clock.h"

namespace dodive::textfmt {

// Double-quoted with Go's escaping rules (%q): \" \\ \n \t ..., \xNN for invalid UTF-8 and
// control bytes, \uNNNN for non-printable runes.
std::string Quote(std::string_view s);
// Quote of the first `max` bytes of `s`, followed by "…" when `s` is longer: how a message names
// a stored value of any length (a cut UTF-8 sequence shows as its \xNN bytes).
std::string QuoteStart(std::string_view s, size_t max = 64);

// The length of the valid UTF-8 sequence at s[i] (1 to 4), 0 when none begins there
// (overlong forms, surrogates, code points above U+10FFFF and cut sequences are invalid).
size_t ValidRuneLen(std::string_view s, size_t i);

// `s` without leading and trailing ASCII white space (blank, tab, line feed, carriage return,
// vertical tab, form feed).
std::string_view TrimSpace(std::string_view s);
// TrimSpace as a string of its own (for form fields and other input kept beyond the request).
inline std::string Trimmed(std::string_view s) {
  return std::string(TrimSpace(s));
}
// `s` without the leading and trailing bytes that are in `cutset`.
std::string_view Trim(std::string_view s, std::string_view cutset);

// The cause behind an errno value in German words, for messages a user reads ("Datei oder
// Ordner nicht vorhanden" for ENOENT); a value without its own words is "Systemfehler <name>".
std::string ErrnoText(int e);

// `s` with the ASCII letters A-Z lower-cased (a-z upper-cased); every other byte as it is.
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
// Whether `a` and `b` are equal but for the case of ASCII letters.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Two hexadecimal digits per byte, a-f in lower case ("00ff1a"), or A-F with `upper`.
std::string HexEncode(std::string_view bytes, bool upper = false);
inline std::string HexEncode(const unsigned char* p, size_t n, bool upper = false) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(p), n), upper);
}

// The words of `s`: split at runs of the bytes in `separators` (by default ASCII white space, as
// TrimSpace cuts it); none for a blank text. Views into `s`.
std::vector<std::string_view> Fields(std::string_view s,
                                     std::string_view separators = " \t\r\n\v\f");

// The texts with `sep` between each two of them ("" for none).
std::string Join(const std::vector<std::string>& texts, std::string_view sep);

// Percent-encoding with upper-case hex ("%2F") of every byte but the unreserved ones (A-Z a-z
// 0-9 - . _ ~) and those in `keep`; with `space_as_plus`, a blank becomes "+" (the form of
// query and form values).
std::string PercentEncode(std::string_view s, std::string_view keep = {},
                          bool space_as_plus = false);

// The lines of a text, for a range-for: a line ends at "\n" or "\r\n" (neither is part of
// it); a last line without a line break counts, the empty rest after a final line break does
// not. The lines are views into the text.
//   for (std::string_view line : textfmt::Lines(reply)) ...
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}

  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(std::string_view text) : rest_(text) { ++*this; }
    std::string_view operator*() const { return line_; }
    iterator& operator++() {
      has_ = !rest_.empty();
      size_t nl = rest_.find('\n');
      line_ = rest_.substr(0, nl);
      rest_.remove_prefix(nl == std::string_view::npos ? rest_.size() : nl + 1);
      if (!line_.empty() && line_.back() == '\r') line_.remove_suffix(1);
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return !has_; }

   private:
    std::string_view rest_, line_;
    bool has_ = false;
  };

  iterator begin() const { return iterator(text_); }
  std::default_sentinel_t end() const { return {}; }

 private:
  std::string_view text_;
};

// Go's Duration text: "0s", "1.5s", "2m0s", "1h0m0s", "500ms", "1.5µs", "100ns", "-3s".
std::string FormatDuration(std::chrono::nanoseconds d);
template <class Rep, class Period>
std::string FormatDuration(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}
// Parses Go's duration grammar ("1.5s", "2m30s", "-1h", "300ms", "0"); nullopt when invalid.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// Plain UTC form "2006-01-02 15:04:05" (what CURRENT_TIMESTAMP writes; used for bounds).
std::string FormatPlainUTC(clock::TimePoint t);
// Value form of a bound time value, in UTC: "2026-03-01 12:00:00.5 +0000 UTC" (fraction up to
// nine digits, trailing zeros dropped, none when zero).
std::string FormatValueUTC(clock::TimePoint t);
// Reads every stored form: the plain form, the value form (with any zone offset and an
// optional trailing " m=..." part), SQLite's "YYYY-MM-DDTHH:MM:SS[.fff][Z|±hh:mm]",
// "YYYY-MM-DD HH:MM" and "YYYY-MM-DD". nullopt when the text is none of them.
std::optional<clock::TimePoint> ParseDBTime(std::string_view s);

// Local time "20060102-150405", used in file names (archive, recovery and backup copies).
std::string FormatLocalStamp(clock::TimePoint t);
// Local time with a layout in strftime syntax.
std::string FormatLocal(clock::TimePoint t, const char* strftime_layout);
// UTC time with a layout in strftime syntax.
std::string FormatUTC(clock::TimePoint t, const char* strftime_layout);

// One strftime layout in local time or UTC, formatted again only when the second changes: for
// a time written on every log line or response (localtime_r takes a process-wide lock). An
// object is for one thread; keep it thread_local:
//   thread_local textfmt::SecondFormatter date("%a, %d %b %Y %H:%M:%S GMT", Zone::UTC);
class SecondFormatter {
 public:
  enum class Zone { Local, UTC };
  constexpr SecondFormatter(const char* strftime_layout, Zone zone)
      : layout_(strftime_layout), zone_(zone) {}
  SecondFormatter(const SecondFormatter&) = delete;
  SecondFormatter& operator=(const SecondFormatter&) = delete;

  // The text of second `t`; valid until the next call.
  std::string_view Format(std::time_t t) {
    if (!filled_ || t != last_) fill(t);
    return {buf_, len_};
  }
  // The text of the current second of the system's real-time clock.
  std::string_view Now() { return Format(std::time(nullptr)); }

 private:
  void fill(std::time_t t);

  const char* layout_;
  Zone zone_;
  bool filled_ = false;
  std::time_t last_ = 0;
  std::size_t len_ = 0;
  char buf_[64] = {};
};

// RFC 3339 in UTC with seconds ("2026-03-01T12:00:00Z"), the form JSON answers use.
std::string FormatRFC3339(clock::TimePoint t);

}  // namespace dodive::textfmt
