// One metrics sample of HAProxy and the host, the one format read by the live streams, the
// monitoring and dashboard pages, the health recorder, the alert evaluator, the health engine,
// the Prometheus endpoint and the systemd watchdog.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "haproxy/socket.h"

namespace dodive::monitor {

// Host usage in percent (0 to 100, two decimals).
struct SystemMetrics {
  double CPU = 0;
  double RAM = 0;
  double Disk = 0;
};

struct Snapshot {
  std::string Time;     // local time of the sample, "15:04:05"
  std::string TimeISO;  // the same instant in UTC, "2006-01-02T15:04:05Z"
  haproxy::Stats Stats;
  SystemMetrics System;
  std::vector<haproxy::FrontendStat> Frontends;  // HAProxy's order
  std::vector<haproxy::BackendAgg> Backends;     // order of first appearance
  haproxy::HAProxyInfo Info;
  // HAProxy's statistics were read: the frontend and backend lists are complete (not part
  // of the JSON). A sample whose "show stat" failed may still carry "show info".
  bool StatsRead = false;
};

// A published sample: immutable once built, shared by every reader.
using SnapshotPtr = std::shared_ptr<const Snapshot>;

// HAProxy answered the sample: it told its process number or its version. The one rule by which
// the pages and the health report say whether HAProxy runs (a stopped HAProxy leaves its socket
// files behind, so their presence says nothing).
inline bool HAProxyRunning(const Snapshot& s) {
  return s.Info.Pid > 0 || !s.Info.Version.empty();
}

// The JSON object of a sample with its keys in the fixed order; empty lists are null. Invalid
// UTF-8 in names coming from HAProxy is replaced, so the encoding never fails.
std::string EncodeSnapshot(const Snapshot& s);
void to_json(nlohmann::ordered_json& j, const Snapshot& s);

}  // namespace dodive::monitor
