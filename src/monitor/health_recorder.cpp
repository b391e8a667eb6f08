/*
 * Turns the newest metrics snapshot into one stored health sample per active proxy host. A round
 * reads the hosts and their configured servers from the store, finds each host's snapshot rows by
 * backend name, judges the state and writes the samples together. A supervised task runs one round
 * at once, then repeats it at the interval and prunes hourly until the stop signal fires.
 */
#include "monitor/health_recorder.h"

#include <unordered_map>

#include "haproxy/names.h"
#include "haproxy/socket.h"
#include "log/log.h"

namespace dodive::monitor {

using namespace std::chrono_literals;

// The checks run in order: no configured server gives "empty" even when the snapshot lists rows,
// and only after that do missing rows give "unknown", with the configured count as the total.
store::BackendHealthSample JudgeBackend(const std::string& proxyName, size_t configured,
                                        const std::vector<haproxy::BackendServerStatus>* rows) {
  store::BackendHealthSample s;
  s.ProxyName = proxyName;
  if (configured == 0) {
    s.State = "empty";
    return s;
  }
  if (!rows || rows->empty()) {
    s.State = "unknown";
    s.TotalCount = static_cast<int64_t>(configured);
    return s;
  }
  int64_t up = 0, out = 0;
  for (const auto& r : *rows) {
    if (r.Status == "UP")
      ++up;  // only the exact text counts; "UP 1/3" is a transition
    else if (haproxy::TakenOutOfService(r.Status))
      ++out;
  }
  s.UpCount = up;
  // From here the total is the number of snapshot rows, not the configured count. Of three rows,
  // two "UP" and one taken out give "maint"; two "UP" and one that is neither give "degraded".
  s.TotalCount = static_cast<int64_t>(rows->size());
  // Servers taken out on purpose, alone or beside servers that are up: a maintenance. With
  // no server up it served nobody; the health engine's history counts it so.
  if (out > 0 && up + out == s.TotalCount)
    s.State = "maint";
  else
    s.State = up == 0 ? "down" : (up == s.TotalCount ? "healthy" : "degraded");
  return s;
}

HealthRecorder::HealthRecorder(const SnapshotSource* col, store::DB* db,
                               std::chrono::milliseconds interval, std::chrono::hours retention)
    : col_(col), db_(db), interval_(interval), retention_(retention) {}

void HealthRecorder::Start() {
  safe::GoSupervised("health-recorder", [this] { loop(); });
}

void HealthRecorder::Stop() {
  stop_.Fire();
}

std::vector<store::BackendHealthSample> HealthRecorder::RecordOnce() {
  auto hosts = store::ListActiveProxyHosts(*db_);
  if (!hosts) {
    log::Printf("health-recorder: list hosts: {}", hosts.error().message);
    return {};
  }
  // Without the configured servers every host would look "empty": skip the round instead.
  auto backends = store::ListAllBackends(*db_);
  if (!backends) {
    log::Printf("health-recorder: list backends: {}", backends.error().message);
    return {};
  }
  std::unordered_map<std::string, const std::vector<haproxy::BackendServerStatus>*> rows;
  // The map below points into this snapshot, so snap has to stay alive until the last host is
  // judged.
  SnapshotPtr snap = col_ ? col_->Latest() : nullptr;
  if (snap) {
    for (const auto& b : snap->Backends) rows.emplace(b.Name, &b.Servers);
  }
  clock::TimePoint now = clock::Now();
  std::vector<store::BackendHealthSample> out;
  for (const auto& h : *hosts) {
    std::string name = haproxy::BackendName(h.Mode, h.Name);
    size_t configured = 0;
    if (auto it = backends->find(h.ID); it != backends->end()) configured = it->second.size();
    auto r = rows.find(name);
    auto s = JudgeBackend(name, configured, r == rows.end() ? nullptr : r->second);
    s.RecordedAt = now;
    out.push_back(std::move(s));
  }
  if (!out.empty()) (void)store::InsertHealthSamples(*db_, out);
  return out;
}

void HealthRecorder::loop() {
  RecordOnce();
  auto nextRound = std::chrono::steady_clock::now() + interval_;
  auto nextPrune = std::chrono::steady_clock::now() + 1h;
  for (;;) {
    auto due = std::min(nextRound, nextPrune);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        due - std::chrono::steady_clock::now());
    if (stop_.WaitFor(std::max(wait, 0ms))) return;
    auto now = std::chrono::steady_clock::now();
    if (now >= nextRound) {
      RecordOnce();
      nextRound += interval_;
      // Missed rounds are dropped, not caught up: at an interval of 30 s, a round due at 30 s but
      // reached at 95 s moves to 60, which is past, so the next one is due at 125 s.
      if (nextRound < now) nextRound = now + interval_;
    }
    if (now >= nextPrune) {
      if (auto st = store::PruneHealthHistory(*db_, retention_); !st)
        log::Printf("health-recorder: prune failed: {}", st.error().message);
      // A failed prune also waits the full hour for its next try.
      nextPrune += 1h;
    }
  }
}

}  // namespace dodive::monitor
