// In-memory traffic trackers fed line by line by the log collector: recent client connections
// per backend (five minutes) and per-backend response times (one minute of one-second slots).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "clock/clock.h"
#include "monitor/string_map.h"

namespace dodive::monitor {

struct ConnInfo {
  std::string IP;
  std::string Frontend;  // display frontend of the latest line
  std::string Backend;   // display backend
  std::string Server;
  clock::TimePoint LastSeen{};
  int LastStatus = 0;
  int64_t Count = 0;
};

class ConnTracker {
 public:
  static constexpr size_t kMaxKeys = 16384;
  explicit ConnTracker(std::chrono::seconds window = std::chrono::seconds(300)) : window_(window) {}
  void Record(std::string_view ip, std::string_view frontend, std::string_view backend,
              std::string_view server, int status, clock::TimePoint at);
  void Prune();
  // Recent entries, newest first.
  std::vector<ConnInfo> Snapshot();

 private:
  // The entries sit in one vector; a flat open-addressing table (linear probing, twice the
  // cap, so at most half full) maps the hash of address and backend to an entry. A lookup
  // mostly stays within the table: an entry is only read when the stored hash matches. A
  // purge compacts the vector and rebuilds the table.
  //
  // An entry is two cache lines (one 128-byte block, which the processor fetches together):
  // the counters, then the four texts one after another, in the entry itself when they fit
  // (nearly always: an address, two short names and a server), else in a block of their own.
  // So a line of a known client costs one memory access at the cap, not three or four.
  struct alignas(128) Entry {
    enum Text { kIP, kBackend, kFrontend, kServer };
    uint32_t hash = 0;  // low bits of the address and backend hash
    int32_t lastStatus = 0;
    clock::TimePoint lastSeen{};
    int64_t count = 0;
    std::array<uint32_t, 4> len{};
    std::unique_ptr<char[]> heap;  // the texts when they do not fit into inl
    char inl[80];
    const char* texts() const { return heap ? heap.get() : inl; }
    std::string_view text(Text t) const;
    void setTexts(std::string_view ip, std::string_view backend, std::string_view frontend,
                  std::string_view server);
  };
  static_assert(sizeof(Entry) == 128);
  struct IndexSlot {
    uint32_t hash = 0;   // low bits of the entry's hash
    uint32_t entry = 0;  // entry index + 1; 0 is an empty slot
  };
  static constexpr size_t kIndexSize = 2 * kMaxKeys;
  static uint64_t hashOf(std::string_view ip, std::string_view backend);
  void purgeLocked(clock::TimePoint now);
  void rebuildIndexLocked();
  std::mutex mu_;
  std::chrono::seconds window_;
  std::vector<Entry> entries_;
  std::vector<IndexSlot> index_;  // kIndexSize slots once the first entry is added
  // No entry was last seen before this (the exact oldest after each purge): at the cap a new
  // key purges only when the oldest entry may have gone stale, so a flood of new keys costs
  // no scan per line while nothing is stale.
  clock::TimePoint oldest_ = clock::TimePoint::max();
};

struct LatencyStat {
  std::string Backend;
  uint64_t Count = 0;
  double RPS = 0, ErrorRate = 0, P50 = 0, P95 = 0, P99 = 0;
  double AvgRecv = -1, AvgWait = -1, AvgConnect = -1, AvgResp = 0, AvgTotal = -1;
  std::vector<uint64_t> Buckets;  // cumulative, 20 entries
  double SumMs = 0;
};

class LatencyTracker {
 public:
  static constexpr size_t kMaxBackends = 256;
  static constexpr std::array<int64_t, 19> kBounds = {
      1, 2, 3, 5, 7, 10, 15, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 30000, 60000, 120000};
  LatencyTracker(std::chrono::seconds window = std::chrono::seconds(60), int slots = 60)
      : window_(window), slots_(slots) {}
  void Record(std::string_view backend, int status, clock::TimePoint at, int64_t tR, int64_t tW,
              int64_t tC, int64_t tr, int64_t ta);
  void Prune();
  std::vector<LatencyStat> Snapshot();
  static double percentile(const std::vector<uint64_t>& cum, uint64_t total, double q);

 private:
  struct Slot {
    int64_t sec = -1;
    uint64_t count = 0, errors = 0;
    std::array<uint64_t, 20> buckets{};
    double sumMs = 0, sumRecv = 0, sumWait = 0, sumConn = 0, sumTotal = 0;
    uint64_t nRecv = 0, nWait = 0, nConn = 0, nTotal = 0;
  };
  struct Backend {
    std::vector<Slot> slots;
    clock::TimePoint lastSeen{};
  };
  std::mutex mu_;
  std::chrono::seconds window_;
  int slots_;
  // No backend was last seen before this (the exact oldest after each purge at the cap).
  clock::TimePoint oldest_ = clock::TimePoint::max();
  StringMap<Backend> m_;
};

}  // namespace dodive::monitor
