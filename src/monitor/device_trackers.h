// Device traffic from the certificate-leg frontends: current byte and request rates per client
// certificate (for the live device view) and the sightings that become the devices' last-seen
// times, event trail and daily usage in the store, at most one write per device and minute.
#pragma once

#include <cstdint>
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
  static constexpr uint32_t kNone = UINT32_MAX;
  // A device's entry in slab_. The samples from `first` on are the last 2 seconds, oldest
  // first; the ones before it are dropped in bulk once they are half of the vector.
  struct Entry {
    std::string serial, host;
    std::vector<Sample> samples;
    size_t first = 0;
    clock::TimePoint lastSeen{};
    int64_t totalIn = 0, totalOut = 0;
    uint32_t prev = kNone, next = kNone;  // the recency list, least recently seen first
  };
  static void trim(Entry& e, clock::TimePoint from);
  void unlink(uint32_t i);
  void pushBack(uint32_t i);
  void release(uint32_t i);
  std::mutex mu_;
  std::vector<Entry> slab_;
  std::vector<uint32_t> free_;  // unused places in slab_
  StringMap<uint32_t> by_;      // serial to its place in slab_
  // Ends of the recency list: head_ is the one to drop at the cap, without a scan.
  uint32_t head_ = kNone, tail_ = kNone;
};

// A device's sighting is due when the device was not written within the last minute; due
// sightings are queued by Record and written together, in one transaction, by WriteDue (the
// collector calls it after the lines of each read). The others stay pending and add up until
// the device's next due sighting or Flush.
class DeviceSeenTracker {
 public:
  static constexpr size_t kMaxThrottle = 4096;
  // At this many queued sightings Record writes them itself.
  static constexpr size_t kMaxDue = 4096;
  // db may be null: then nothing is written.
  explicit DeviceSeenTracker(store::DB* db) : db_(db) {}
  void Record(std::string_view serial, std::string_view ip, std::string_view host,
              int64_t bytesSent, clock::TimePoint at);
  // Writes the queued sightings now. When the transaction fails they go back to the pending
  // ones and are written with the device's next due sighting or by Flush.
  void WriteDue();
  // Writes every queued and pending sighting now.
  void Flush();
  // Upper-case hex of 8 to 32 digits after trimming; empty when the serial is not one.
  static std::string NormalizeSerial(std::string_view serial);

 private:
  struct Pending {
    std::string ip, host;
    clock::TimePoint at{};
    int64_t requests = 0, bytes = 0;
  };
  struct Due {
    std::string serial;
    Pending p;
  };
  void write(std::vector<Due>& due);
  void requeue(std::vector<Due>& due);
  store::DB* db_;
  std::mutex mu_;
  StringMap<clock::TimePoint> last_;
  StringMap<Pending> dirty_;
  std::vector<Due> due_;
  std::string serialBuf_;  // the normalised serial of the line at hand
};

}  // namespace dodive::monitor
