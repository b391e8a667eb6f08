// The alert evaluator: every 30 seconds it checks the fixed rules (backend down, CPU, RAM,
// disk, certificate expiry and failed renewal, aborted TLS handshakes) against the newest
// metrics snapshot, the certificates and the handshake tracker, runs each rule instance
// through its sustain/cooldown state machine, and hands firing and resolved notifications to
// the enabled channels. State and history live in the store, so a restart fires nothing again.
#pragma once

#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "alert/notify.h"
#include "base/error.h"
#include "clock/clock.h"
#include "safe/safe.h"

namespace dodive::store {
class DB;
struct AlertChannel;
struct AlertRuleSettings;
}  // namespace dodive::store

namespace dodive::alert {

// What the evaluator reads of one metrics sample. The metrics collector fills it from its
// snapshot (backends with their servers, the host's usage figures).
struct BackendView {
  std::string Name;
  std::string DisplayName;
  std::vector<std::string> ServerStatus;  // one status text per server ("UP", "DOWN", ...)
};
struct SnapshotView {
  // The sample holds HAProxy's statistics: its backend list is complete. A sample whose
  // statistics read failed (HAProxy unreachable or reloading, or only "show info" answered)
  // says nothing about which backends exist.
  bool ReachedHAProxy = false;
  std::vector<BackendView> Backends;
  double CPUPercent = NAN;
  double RAMPercent = NAN;
  double DiskPercent = NAN;
};
// One client address with aborted TLS handshakes in the tracker's window.
struct HandshakeView {
  std::string Addr;
  double RatePerMinute = 0;
  int64_t Count = 0;  // in the window
  int64_t Total = 0;  // since the service started
  clock::TimePoint Last{};
  std::string Frontend;
};

using SnapshotSource = std::function<std::optional<SnapshotView>()>;
using HandshakeSource = std::function<std::vector<HandshakeView>(clock::TimePoint)>;

// One rule instance as evaluated in one cycle.
struct Condition {
  std::string Key;
  bool Alerting = false;
  std::string Severity;
  std::string Title;
  std::string Body;
  clock::Duration Sustain{};
};

// The state of one rule key.
struct Transition {
  bool Active = false;
  std::optional<clock::TimePoint> Since;
  std::optional<clock::TimePoint> LastFired;
  std::optional<clock::TimePoint> OverSince;  // memory only
  std::string Title, Body;                    // of the last cycle that saw the key
};

// Trimmed, first line, at most 200 bytes; "(kein Fehlertext)" when empty.
std::string FirstLine(std::string_view text);

class Evaluator {
 public:
  Evaluator(store::DB& db, SnapshotSource col) : db_(db), col_(std::move(col)) {}
  ~Evaluator() { Stop(); }
  void SetHandshakeSource(HandshakeSource h) { handshakes_ = std::move(h); }

  // Restores the persisted states and starts the supervised task "alert-evaluator".
  void Start();
  // Ends the loop after the cycle it is in.
  void Stop() { stop_.Fire(); }
  safe::StopSignal& StopSignal() { return stop_; }

  // Sends the fixed test notification through one channel (at most 15 seconds).
  Status SendTest(const store::AlertChannel& ch);

  // One cycle (the loop calls it every 30 seconds; tests call it with chosen times).
  void evaluate(clock::TimePoint now);
  void loadState();
  std::vector<Condition> collectConditions(clock::TimePoint now, const store::AlertRuleSettings& s);
  std::optional<Notification> applyTransition(clock::Duration cooldown, clock::TimePoint now,
                                              const Condition& c);
  // The number of rule keys held in memory.
  size_t StateSize();

 private:
  void record(const Notification& n);
  void dispatch(const Notification& n);
  void loop();

  store::DB& db_;
  SnapshotSource col_;
  HandshakeSource handshakes_;
  std::mutex mu_;
  std::map<std::string, Transition> state_;
  safe::StopSignal stop_;
};

}  // namespace dodive::alert
