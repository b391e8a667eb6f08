// The collector's arithmetic and host readers, the snapshot's JSON form, the hub's fan-out and
// the health recorder's judgement.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "monitor/collector.h"
#include "monitor/health_recorder.h"
#include "monitor/hub.h"
#include "monitor/snapshot.h"

namespace dodive::monitor {
namespace {

using namespace std::chrono_literals;

TEST(Cadence, FromFlags) {
  struct Case {
    std::chrono::nanoseconds stats, db;
    std::chrono::nanoseconds interval;
    int persist, prune;
  } cases[] = {
      {1s, 5s, 1s, 5, 720},  // the defaults
      {0s, 5s, 1s, 5, 720},  // zero runs at 1 s
      {-3s, 2s, 1s, 2, 1800},
      {2s, 1s, 2s, 1, 1800},  // a shorter DB interval stores every sample
      {1ms, 1ms, 1ms, 1, 3600000},
      {2h, 5s, 2h, 1, 1},
  };
  for (const auto& c : cases) {
    Cadence got = MakeCadence(c.stats, c.db);
    EXPECT_EQ(got.interval, c.interval);
    EXPECT_EQ(got.persistEvery, c.persist) << c.stats.count();
    EXPECT_EQ(got.pruneEvery, c.prune) << c.stats.count();
  }
}

TEST(RequestRate, RoundsAndRebases) {
  clock::TimePoint t0 = clock::FromUTC(2026, 1, 1);
  RequestRate r;
  struct Step {
    int64_t total;
    std::chrono::milliseconds at;
    int64_t want;
  } steps[] = {
      {100, 0ms, 0},                         // first sample
      {251, 1000ms, 151}, {254, 3000ms, 2},  // 1.5 rounds up
      {255, 7000ms, 0},                      // 0.25
      {10, 8000ms, 0},                       // counters restarted
      {20, 9000ms, 10},                      // measured against the lower total
      {30, 9000ms, 0},                       // no time passed
  };
  for (const auto& s : steps) EXPECT_EQ(r.Next(s.total, t0 + s.at), s.want) << s.total;
}

TEST(HostFigures, ParsersAndRounding) {
  EXPECT_DOUBLE_EQ(RAMPercentFrom("MemTotal: 800 kB\nMemFree: 1 kB\nMemAvailable: 200 kB\n"), 75);
  EXPECT_DOUBLE_EQ(RAMPercentFrom("MemTotal:  800 kB\n"), 100);
  EXPECT_DOUBLE_EQ(RAMPercentFrom("MemAvailable: 200 kB\n"), 0);
  EXPECT_DOUBLE_EQ(RAMPercentFrom("MemTotal: x kB\nMemAvailable: 1 kB\n"), 0);
  EXPECT_DOUBLE_EQ(RAMPercentFrom(""), 0);
  // A later line with the same key wins.
  EXPECT_DOUBLE_EQ(RAMPercentFrom("MemTotal: 1\nMemTotal: 800\nMemAvailable: 400\n"), 50);

  EXPECT_DOUBLE_EQ(DiskPercentFrom(1000, 250), 75);
  EXPECT_DOUBLE_EQ(DiskPercentFrom(0, 0), 0);
  EXPECT_DOUBLE_EQ(Round2(DiskPercentFrom(100000, 99875)), 0.13);  // 0.125 % away from zero
  EXPECT_DOUBLE_EQ(Round2(66.666), 66.67);

  auto [idle, total] = ParseCPUStat("cpu0 1 1 1 1\ncpu  10 2 3 40 5 x\nintr 1\n");
  EXPECT_EQ(idle, 40u);
  EXPECT_EQ(total, 60u);
  EXPECT_EQ(ParseCPUStat("cpu  1 2\n"), std::make_pair(uint64_t(0), uint64_t(3)));
  EXPECT_EQ(ParseCPUStat("garbage"), std::make_pair(uint64_t(0), uint64_t(0)));
}

TEST(Snapshot, JSONKeysInOrderAndEmptyListsNull) {
  Snapshot s;
  s.Time = "14:03:09";
  s.TimeISO = "2025-06-01T12:03:09Z";
  auto empty = nlohmann::ordered_json::parse(EncodeSnapshot(s));
  std::vector<std::string> keys;
  for (auto& [k, v] : empty.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "time_iso", "stats", "system", "frontends",
                                            "backends", "info"}));
  EXPECT_TRUE(empty["frontends"].is_null());
  EXPECT_TRUE(empty["backends"].is_null());
  EXPECT_EQ(empty["info"]["pid"], 0);
  EXPECT_EQ(empty["info"]["version"], "");

  haproxy::BackendAgg b;
  b.Name = "be_http_shop\xff";  // bytes from HAProxy need not be UTF-8
  s.Backends.push_back(b);
  auto j = nlohmann::json::parse(EncodeSnapshot(s));
  EXPECT_TRUE(j["backends"][0]["servers"].is_null());
  EXPECT_EQ(j["backends"][0]["name"], "be_http_shop\xEF\xBF\xBD");
}

// A stream client whose queue the test drains by hand.
struct FakeClient {
  std::vector<std::string> queue, written;
  bool closed = false;
  HubClient hook() {
    return {[this] { return queue.size(); },
            [this](std::string m) {
              if (closed) return false;
              queue.push_back(std::move(m));
              return true;
            },
            [this] { closed = true; }};
  }
  void drain() {
    for (auto& m : queue) written.push_back(m);
    queue.clear();
  }
};

TEST(Hub, SlowClientMissesFramesOthersGetAll) {
  Hub hub;
  FakeClient fast, slow;
  hub.Register(fast.hook());
  auto slowID = hub.Register(slow.hook());
  clock::TimePoint t = clock::FromUTC(2026, 1, 1);
  for (int i = 0; i < 9; ++i) {
    hub.BroadcastEncoded(std::to_string(i), t + std::chrono::seconds(i));
    fast.drain();
  }
  EXPECT_EQ(fast.written.size(), 9u);
  EXPECT_EQ(slow.queue.size(), Hub::kQueueRoom);  // the ninth frame was not offered
  EXPECT_EQ(slow.queue.back(), "7");
  EXPECT_FALSE(slow.closed);
  // Nothing written for the deadline: the slow stream is ended, the fast one goes on.
  hub.BroadcastEncoded("x", t + 9s + Hub::kWriteDeadline);
  EXPECT_TRUE(slow.closed);
  fast.drain();
  EXPECT_EQ(fast.written.back(), "x");
  hub.Unregister(slowID);
  EXPECT_EQ(hub.Clients(), 1u);
}

TEST(Hub, ProgressRestartsTheDeadline) {
  Hub hub;
  FakeClient c;
  hub.Register(c.hook());
  clock::TimePoint t = clock::FromUTC(2026, 1, 1);
  for (int i = 0; i < 40; ++i) {
    hub.BroadcastEncoded("m", t + std::chrono::seconds(i));
    // Writes one frame every third second: slow, but moving.
    if (i % 3 == 0 && !c.queue.empty()) c.queue.erase(c.queue.begin());
  }
  EXPECT_FALSE(c.closed);
}

TEST(HealthRecorder, Judgement) {
  using S = haproxy::BackendServerStatus;
  auto rows = [](std::vector<std::string> st) {
    std::vector<S> out;
    for (auto& s : st) out.push_back(S{.Status = s});
    return out;
  };
  struct Case {
    size_t configured;
    std::optional<std::vector<S>> rows;
    std::string state;
    int64_t up, total;
  } cases[] = {
      {3, rows({"UP", "UP", "DOWN"}), "degraded", 2, 3},
      {2, rows({"UP", "UP"}), "healthy", 2, 2},
      {2, rows({"no check", "no check"}), "down", 0, 2},
      {1, rows({"UP 1/3"}), "down", 0, 1},
      // Taken out on purpose: maintenance, also beside servers that are up; not beside one
      // that is down, nor when the name does not resolve.
      {2, rows({"MAINT", "DRAIN"}), "maint", 0, 2},
      {2, rows({"UP", "MAINT"}), "maint", 1, 2},
      {2, rows({"DOWN", "MAINT"}), "down", 0, 2},
      {2, rows({"UP", "MAINT (resolution)"}), "degraded", 1, 2},
      {0, rows({"UP"}), "empty", 0, 0},
      {3, std::nullopt, "unknown", 0, 3},
      {3, rows({}), "unknown", 0, 3},
  };
  for (const auto& c : cases) {
    auto s = JudgeBackend("be_http_x", c.configured, c.rows ? &*c.rows : nullptr);
    EXPECT_EQ(s.State, c.state);
    EXPECT_EQ(s.UpCount, c.up) << c.state;
    EXPECT_EQ(s.TotalCount, c.total) << c.state;
  }
}

}  // namespace
}  // namespace dodive::monitor
