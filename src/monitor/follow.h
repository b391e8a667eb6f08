// Following a log file that syslog appends to: from its end, line by line, across truncation
// in place and rotation (rename or removal: the old file is read to its end first). Shared by
// the log collector and the live-log tailer, each with its own ticks and messages.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "safe/safe.h"

namespace dodive::monitor {

// Lines longer than this are dropped up to their next newline.
inline constexpr size_t kMaxLogLine = 64 * 1024;

// Cuts what is read from a log file into lines. A line that lies within one read is handed on
// as a view into it; one that spans reads is put together in a buffer of its own. Lines longer
// than kMaxLogLine are dropped up to their next newline.
class LineSplitter {
 public:
  using Lines = std::function<void(std::span<const std::string_view>)>;
  // Hands every line that `chunk` completes, in order and without line feeds, to `lines` in one
  // call (the views are valid during the call); nothing when it completes none.
  void Feed(std::string_view chunk, const Lines& lines);
  // Forgets the start of a line not yet completed (the file was truncated).
  void Reset();

 private:
  std::string fragment_;   // the start of a line whose end was not read yet
  std::string completed_;  // that line once completed, while the batch is handed on
  bool skipping_ = false;  // inside a line longer than the limit
  std::vector<std::string_view> batch_;
};

struct FollowHooks {
  // One complete line, without its line feed.
  std::function<void(std::string_view)> line;
  // Instead of `line`: all lines completed by one read at once.
  LineSplitter::Lines lines;
  // The file is open and positioned at its end.
  std::function<void(const std::string& path)> opened;
  // The file became shorter than the read position; reading restarts at its start.
  std::function<void()> truncated;
  // The file cannot be opened (errno text); returns true when the file is to be chosen
  // again, false when the stop signal came.
  std::function<bool(const std::string& path, const std::string& err)> openFailed;
};

enum class FollowEnd { Stopped, Reopen };

FollowEnd followFile(const std::string& path, const safe::StopSignal& stop,
                     std::chrono::milliseconds readTick, std::chrono::milliseconds checkTick,
                     const FollowHooks& hooks);

// The first candidate whose status can be read; "" when none.
std::string firstExisting(const std::vector<std::string>& candidates);

}  // namespace dodive::monitor
