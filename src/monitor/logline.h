// One line of HAProxy's request log, as syslog writes it: the fields the traffic trackers read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dodive::monitor {

struct LogRecord {
  std::string clientIP;         // field 1 before its last ":"
  std::string frontend;         // field 3 without one trailing "~"
  std::string displayFrontend;  // without the generated prefix
  std::string backend;          // field 4 before the first "/"
  std::string server;           // field 4 after the first "/"
  std::string displayBackend;   // empty unless the backend begins with "be_"
  int status = 0;
  // %TR, %Tw, %Tc, %Tr, %Ta in milliseconds; -1 where HAProxy had none or it is unreadable.
  int64_t timers[5] = {-1, -1, -1, -1, -1};
  int64_t bytesSent = 0;      // %B
  std::string serial;         // the captured client-certificate serial, when any
  int64_t bytesReceived = 0;  // %U after the quoted request (certificate-leg lines)
  std::string request;        // the quoted request line
};

// The same fields as views, for the collector's hot path: into the parsed line where a field
// is valid UTF-8 as it stands, into the view's own copies where it had to be mended. Valid only
// as long as the line and the view itself; neither copied nor moved.
struct LogView {
  std::string_view clientIP, frontend, displayFrontend, backend, server, displayBackend;
  int status = 0;
  int64_t timers[5] = {-1, -1, -1, -1, -1};
  int64_t bytesSent = 0;
  std::string_view serial;
  int64_t bytesReceived = 0;
  std::string_view request;

  LogView() = default;
  LogView(const LogView&) = delete;
  LogView& operator=(const LogView&) = delete;
  // Mended copies of fields that were not valid UTF-8 (rare: most lines are plain ASCII).
  std::array<std::string, 6> mended;
};

// The record behind HAProxy's syslog tag, or nullopt when the line is not HAProxy's own: the
// first "]:" of the line must close a tag that is exactly "haproxy[" and digits at the start
// of a word, with no ": " before it (anything else may be text another program logged on a
// client's behalf, also behind a tag without pid such as "postfix/smtpd: ").
std::optional<std::string_view> haproxyRecord(std::string_view line);

// A request line, or nullopt for anything else (other programs, TCP lines, fewer than 6
// fields, a status outside 100..599). Names and texts taken from the line are valid UTF-8.
std::optional<LogRecord> parseLine(std::string_view line);
// The same for the record behind the tag.
std::optional<LogRecord> parseRecord(std::string_view record);
// The same into views (see LogView); false for anything but a request line.
bool parseRecordView(std::string_view record, LogView& out);

// Splits `text` at runs of whitespace into its first `fields.size()` fields (views into `text`);
// returns how many it found.
int SplitFields(std::string_view text, std::span<std::string_view> fields);

// Field readers.
std::string captureField(std::string_view record);
int64_t parseTimer(std::string_view field, int k);
int64_t trailingBytes(std::string_view record);
// The name without the first of "be_http_", "be_tcp_", "fe_http_", "fe_tcp_" it begins with.
std::string displayName(std::string_view name);
// Invalid UTF-8 sequences replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

}  // namespace dodive::monitor
