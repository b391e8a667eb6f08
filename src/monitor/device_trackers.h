// Device traffic from the certificate-leg frontends: current byte and request rates per client
// certificate (for the live device view) and the sightings that become the devices' last-seen
// times, event trail and daily usage in the store, at most one write per device and minute.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "clock/clock.h"
#include "monitor/string_map.h"

namespace dodive::store {
class DB;
}

namespace dodive::monitor {

struct DeviceRate {
  std::string Serial;
  std::string Host;
  double In = 0, Out = 0, Requests = 0;
  int64_t TotalIn = 0, TotalOut = 0;
  clock::TimePoint LastSeen{};
  bool Active = false;
};

class RateTracker {
 public:
  static constexpr size_t kMaxSerials = 4096;
  void Add(std::string_view serial, std::string_view host, int64_t bytesIn, int64_t bytesOut,
           clock::TimePoint at);
  // Devices seen within 60 s of t, by serial.
  std::vector<DeviceRate> Snapshot(clock::TimePoint t);
  std::map<std::string, DeviceRate> Rates(clock::TimePoint t);

 private:
  struct Sample {
    clock::TimePoint at;
    int64_t in, out;
  };
  struct Entry {
    std::string host;
    std::vector<Sample> samples;  // the last 2 seconds, oldest first
    clock::TimePoint lastSeen{};
    int64_t totalIn = 0, totalOut = 0;
    std::list<const std::string*>::iterator recent;  // its place in recent_
  };
  std::mutex mu_;
  StableStringMap<Entry> by_;  // recent_ points at its keys
  // The serials of by_, least recently seen first: the one to drop at the cap without a scan.
  std::list<const std::string*> recent_;
};

class DeviceSeenTracker {
 public:
  static constexpr size_t kMaxThrottle = 4096;
  // db may be null: then nothing is written.
  explicit DeviceSeenTracker(store::DB* db) : db_(db) {}
  void Record(std::string_view serial, std::string_view ip, std::string_view host,
              int64_t bytesSent, clock::TimePoint at);
  // Writes every pending sighting now.
  void Flush();
  // Upper-case hex of 8 to 32 digits after trimming; empty when the serial is not one.
  static std::string NormalizeSerial(std::string_view serial);

 private:
  struct Pending {
    std::string ip, host;
    clock::TimePoint at{};
    int64_t requests = 0, bytes = 0;
  };
  void write(const std::string& serial, const Pending& p);
  store::DB* db_;
  std::mutex mu_;
  StringMap<clock::TimePoint> last_;
  StringMap<Pending> dirty_;
  std::string serialBuf_;  // the normalised serial of the line at hand
};

}  // namespace dodive::monitor
