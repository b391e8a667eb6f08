// The live log: a tailer follows HAProxy's log file while at least one administrator watches
// /ws/logs, gives every new line a level, shortens tokens that travel in URLs, and hands each
// line as a small JSON message to the log hub, which offers it to every connected browser.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "clock/clock.h"
#include "monitor/stall.h"
#include "safe/safe.h"

namespace dodive::monitor {

// One /ws/logs connection as the hub sees it.
using LogClient = StreamClient;

class LogHub {
 public:
  static constexpr size_t kQueue = 256;
  // Run when the first client registers and after the last one leaves.
  void SetLifecycle(std::function<void()> onFirst, std::function<void()> onLast);
  uint64_t Register(LogClient c);
  void Unregister(uint64_t id);
  // Offers the message to every client that holds fewer than 256 unsent messages; a client
  // whose messages have not moved for the write deadline is closed instead (at time `now`).
  void Broadcast(const std::string& msg);
  void Broadcast(const std::string& msg, clock::TimePoint now);
  size_t Clients() const;

 private:
  // Start and stop of the tailer follow the client count under this one lock, so a viewer
  // leaving while another joins can never leave the tail stopped with a client connected.
  struct Entry {
    LogClient client;
    StallWatch watch;
  };
  std::mutex broadcastMu_;  // one broadcast at a time (the entries' stall bookkeeping)
  mutable std::shared_mutex mu_;
  std::map<uint64_t, Entry> clients_;
  uint64_t next_ = 1;
  std::function<void()> onFirst_, onLast_;
};

class LogTailer {
 public:
  struct Options {
    std::vector<std::string> candidates;  // empty: the three paths of the host layout
    std::chrono::milliseconds readTick{200};
    std::chrono::milliseconds checkTick{5000};
    std::chrono::milliseconds noFileWait{30000};
    std::chrono::milliseconds openFailWait{5000};
    std::chrono::milliseconds reopenPause{1000};
  };
  explicit LogTailer(LogHub* hub);
  LogTailer(LogHub* hub, Options o);
  // Starts "log-tailer" unless a tail runs; Stop ends the running one. Both idempotent.
  void Start();
  void Stop();
  bool Running() const;

 private:
  void run(std::shared_ptr<safe::StopSignal> stop);
  LogHub* hub_;
  Options opt_;
  mutable std::mutex mu_;
  std::shared_ptr<safe::StopSignal> stopCh_;
  bool running_ = false;
};

// The message of one log line: its level, without line end, tokens shortened, escaped.
std::string classifyLine(std::string_view line);
// A message with the given level and raw text (escaped here).
std::string logMessage(std::string_view level, std::string_view raw);
std::string redactEnroll(std::string_view line);
std::string redactAfter(std::string_view line, std::string_view marker, bool paramOnly);
// JSON string escaping for the live log; invalid UTF-8 becomes U+FFFD, other control bytes "?".
std::string jsonEscape(std::string_view s);

}  // namespace dodive::monitor
