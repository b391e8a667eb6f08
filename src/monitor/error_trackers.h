// Server errors per backend and failed TLS handshakes per client address over the last five
// minutes (five one-minute slots), fed by the log collector; the monitoring endpoint, the
// health engine and the alert evaluator read their snapshots.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "clock/clock.h"
#include "monitor/string_map.h"

namespace dodive::monitor {

struct LabelCount {
  std::string Label;
  uint64_t Count = 0;
};

struct BackendErrorStat {
  std::string Backend;
  uint64_t Total = 0, Errors = 0, NoSrv = 0;
  double ErrorRate = 0;
  std::vector<LabelCount> TopPaths;  // empty (JSON null) when Errors is 0
  std::vector<LabelCount> TopIPs;
};

struct HandshakeStat {
  std::string IP;
  uint64_t Count = 0;
  double PerMinute = 0;
  uint64_t Total = 0;
  std::string Frontend;
  clock::TimePoint FirstSeen{}, LastSeen{};
};

// The key under which labels and addresses beyond a backend's caps are counted.
inline constexpr std::string_view kOverflowLabel = "(weitere)";

class ErrorTracker {
 public:
  static constexpr size_t kMaxBackends = 256, kMaxPaths = 64, kMaxIPs = 32;
  void Record(std::string_view backend, std::string_view ip, std::string_view label, int status,
              bool noServer, clock::TimePoint at);
  std::vector<BackendErrorStat> Snapshot(clock::TimePoint t);
  void Prune();
  // The n highest counts, ties by label in byte order.
  static std::vector<LabelCount> topN(const StringMap<uint64_t>& m, size_t n);

 private:
  struct Slot {
    int64_t min = -1;
    uint64_t total = 0, errors = 0, noSrv = 0;
  };
  struct Backend {
    std::array<Slot, 5> slots{};
    StringMap<uint64_t> paths, ips;
    clock::TimePoint lastSeen{};
  };
  std::mutex mu_;
  StringMap<Backend> backends_;
};

class HandshakeTracker {
 public:
  explicit HandshakeTracker(size_t limit = 4096) : limit_(limit) {}
  void Record(std::string_view ip, std::string_view frontend, clock::TimePoint at);
  std::vector<HandshakeStat> Snapshot(clock::TimePoint t);
  void Prune();

 private:
  struct Slot {
    int64_t min = -1;
    uint64_t count = 0;
  };
  struct Window {
    std::array<Slot, 5> slots{};
    std::map<std::string, uint64_t, std::less<>> frontends;  // at most 8
    uint64_t total = 0;
    clock::TimePoint firstSeen{}, lastSeen{};
  };
  std::mutex mu_;
  size_t limit_;
  StringMap<Window> byIP_;
};

// The request label of a server error: method and path, without query or fragment, the path
// cut at 96 bytes with "…"; "-" when the record has no readable quoted request.
std::string normalizeRequest(std::string_view record);

// A failed TLS handshake as HAProxy logs it ("addr:port [date] fe/listener: SSL handshake
// failure"): the client address and the frontend label, or false for any other line. Both
// are views into the record.
struct HandshakeLine {
  std::string_view ip, frontend;
};
bool parseHandshakeLine(std::string_view record, HandshakeLine& out);

}  // namespace dodive::monitor

#include <nlohmann/json.hpp>

namespace dodive::monitor {

// RFC 3339 in local time with its offset and the fractional seconds (trailing zeros dropped).
std::string RFC3339Nano(clock::TimePoint t);
// The JSON forms (keys in their fixed order; empty top lists as null).
nlohmann::ordered_json ToJSON(const BackendErrorStat& s);
nlohmann::ordered_json ToJSON(const HandshakeStat& s);

}  // namespace dodive::monitor
