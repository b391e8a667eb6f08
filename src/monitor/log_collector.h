// The log collector: follows HAProxy's request log (the first of the candidate files that
// exists) as it grows, across rotations and truncation, and feeds every request line to the
// traffic trackers and the automatic ban detector, and every failed TLS handshake to the
// handshake tracker.
#pragma once

#include <atomic>
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clock/clock.h"
#include "monitor/logline.h"
#include "monitor/trackers.h"
#include "safe/safe.h"

namespace dodive::monitor {

class BanManager;
class RateTracker;
class DeviceSeenTracker;
class ErrorTracker;
class HandshakeTracker;
class GeoTracker;
class BlocklistTracker;

// The log files tried in order (from the host layout).
std::vector<std::string> LogCandidates();

class LogCollector {
 public:
  struct Options {
    std::vector<std::string> candidates;  // empty: the three paths of the host layout
    std::chrono::milliseconds readTick{500};
    std::chrono::milliseconds rotateTick{5000};
    std::chrono::milliseconds idleWait{30000};  // no file, or the file cannot be opened
    std::chrono::milliseconds pause{1000};      // between two files
  };
  static constexpr size_t kMaxLine = 64 * 1024;

  LogCollector(ConnTracker* conns, LatencyTracker* latency);
  LogCollector(ConnTracker* conns, LatencyTracker* latency, Options o);
  // Attached while the follow task may already run; nullptr detaches.
  void SetBanManager(BanManager* b) { bans_.store(b); }
  void SetRateTracker(RateTracker* t) { rates_.store(t); }
  void SetErrorTracker(ErrorTracker* t) { errors_.store(t); }
  void SetHandshakeTracker(HandshakeTracker* t) { handshakes_.store(t); }
  void SetDeviceSeenTracker(DeviceSeenTracker* t) { devices_.store(t); }
  void SetGeoTracker(GeoTracker* t) { geo_.store(t); }
  void SetBlocklistTracker(BlocklistTracker* t) { blk_.store(t); }

  // Starts "log-collector" (the follow loop) and "log-collector-housekeep" (pruning every 5 s).
  void Start();
  void Stop();
  // One line: parsed and handed to every consumer; a device sighting it makes due is written
  // before the call returns.
  void HandleLine(std::string_view line);
  // The lines of one read (the follow loop calls it): as HandleLine, with one reading of the
  // clock for all of them and the device sightings of all of them in one write.
  void HandleLines(std::span<const std::string_view> lines);
  // One housekeeping round: prunes the connection, latency, handshake and error trackers.
  void PruneOnce();

 private:
  void handle(std::string_view line, clock::TimePoint now);
  void run();
  void housekeep();

  ConnTracker* conns_;
  LatencyTracker* latency_;
  std::atomic<BanManager*> bans_{nullptr};
  std::atomic<RateTracker*> rates_{nullptr};
  std::atomic<ErrorTracker*> errors_{nullptr};
  std::atomic<HandshakeTracker*> handshakes_{nullptr};
  std::atomic<DeviceSeenTracker*> devices_{nullptr};
  std::atomic<GeoTracker*> geo_{nullptr};
  std::atomic<BlocklistTracker*> blk_{nullptr};
  Options opt_;
  safe::StopSignal stop_;
};

}  // namespace dodive::monitor
