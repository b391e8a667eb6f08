// The process-wide logger: every line starts with the local date and time
// ("2026/12/14 13:05:09 ") and goes to standard error and, once attached, to the in-memory
// ring that the diagnostics download reads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace dodive::log {

// Writes one line (a trailing line feed is added when missing).
void Line(std::string_view msg);

template <class... A>
void Printf(fmt::format_string<A...> f, A&&... args) {
  Line(fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void Warn(fmt::format_string<A...> f, A&&... args) {
  Line("WARN: " + fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void Error(fmt::format_string<A...> f, A&&... args) {
  Line("ERROR: " + fmt::format(f, std::forward<A>(args)...));
}

// A line of the request log: like Line, but the write to standard error is left to one
// writer thread that writes whatever has gathered at once, so request threads never wait on
// it. Flush writes what is pending (also run at exit; call it before _Exit).
void Buffered(std::string_view msg);
void Flush();

// Debug lines appear only while debug mode is on.
void SetDebug(bool on);
bool DebugOn();
template <class... A>
void Debug(fmt::format_string<A...> f, A&&... args) {
  if (DebugOn()) Line("[DEBUG] " + fmt::format(f, std::forward<A>(args)...));
}

// A sink receives every complete line (with its time prefix and line feed). The web object
// attaches the diagnostics ring here; tests attach a capture. Passing nullptr detaches.
using Sink = std::function<void(std::string_view line)>;
void SetRingSink(Sink sink);

// Standard error can be silenced (tests that expect noisy failures).
void SetStderr(bool on);

// Keeps the log file bounded when standard error is a regular file (the service started in
// the background with its output appended to a log file; under systemd it goes to the journal,
// which bounds itself, and nothing happens). Once the file has reached `maxBytes`, it is
// renamed to "<name>.1" (earlier copies move on to "<name>.2" ... "<name>.<keep>", the oldest
// is dropped) and logging goes on in a new file under the old name, with the old file's mode
// and owner; standard output follows when it wrote to the same file. Where the file cannot be
// renamed it is emptied instead. Returns the file's path, or empty text when standard error is
// no regular file.
std::string KeepStderrFileBounded(uint64_t maxBytes, int keep);

// The time prefix for the current local time, "2006/01/02 15:04:05 ".
std::string Prefix();

// Captures every line written while it lives (for tests).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::string Text() const;
  bool Contains(std::string_view needle) const;

 private:
  struct State;
  State* state_;
};

}  // namespace dodive::log
