// The health engine: every 30 seconds it judges what is wrong right now with the published
// sites and the host (HAProxy not running, backends answering with server errors, client
// addresses breaking off TLS handshakes, backends without a reachable server, the system journal
// growing) into one report of German findings with evidence and top talkers.
// It only reads; the health page and the monitoring latency endpoint show its report.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "clock/clock.h"
#include "monitor/error_trackers.h"
#include "monitor/snapshot.h"
#include "safe/safe.h"

namespace dodive::health {

using Severity = std::string;  // "critical", "warning", "info"; a report's overall also "ok"
int severityRank(std::string_view s);

struct Config {
  double ErrorRatePct = 0;
  uint64_t ErrorMinCount = 0;
  double ErrorCritPct = 0;
  uint64_t ErrorCritCount = 0;
  double HandshakePerMin = 0;
  double HandshakeCritMin = 0;
  std::chrono::seconds DeadAfter{0};
  std::chrono::seconds DeadCritAfter{0};
  int64_t JournalWarnMB = 0;
};
// The thresholds the start-up uses.
Config DefaultConfig();

// An active proxy host whose listen port is one of the web interface's own: the apply leaves it
// out of HAProxy's configuration.
struct HostOnOwnPort {
  int64_t ID = 0;
  std::string Name;
  int64_t Port = 0;
};

struct Sources {
  std::function<monitor::SnapshotPtr()> Snapshot;
  std::function<std::vector<monitor::BackendErrorStat>(clock::TimePoint)> Errors;
  std::function<std::vector<monitor::HandshakeStat>(clock::TimePoint)> Handshakes;
  std::function<Result<std::map<std::string, clock::TimePoint>>(clock::TimePoint)> LastHealthy;
  std::function<std::string()> ConfigPath;
  // A warning of the HAProxy manager about its runtime connection (empty: none).
  std::function<std::string()> RuntimeWarning;
  // The master CLI socket path HAProxy should answer on (empty: none configured) while HAProxy
  // runs without an answering master CLI; nothing while it answers (or HAProxy is down).
  std::function<std::optional<std::string>()> MissingMasterSocket;
  // The active hosts on a port of the web interface's listeners (none when it cannot be read).
  std::function<std::vector<HostOnOwnPort>()> HostsOnOwnPorts;
  std::string JournalDir;  // "" = /var/log/journal
  // journald's syslog socket (/dev/log links there on a systemd host). The journal holds
  // HAProxy's lines only while journald listens there and HAProxy's /dev/log (in its chroot,
  // when it has one) is that socket.
  std::string JournalSocket = "/run/systemd/journal/dev-log";
  std::string HAProxyLog = "/var/log/haproxy.log";
  // The files the log followers read HAProxy's lines from; when none of them exists (and the
  // engine knows HAProxy's configuration), the report says that there is no HAProxy log.
  std::vector<std::string> HAProxyLogFiles = {"/var/log/haproxy.log",
                                              "/var/log/haproxy/haproxy.log", "/var/log/syslog"};
  // systemd runs as init when its run folder exists outside a container (the container marker
  // file absent): HAProxy is then the unit haproxy, started with systemctl and read with
  // journalctl. Otherwise scripts/run.sh starts it and writes its start's messages to
  // HAProxyStartLog.
  std::string SystemdRunDir = "/run/systemd/system";
  std::string ContainerMarker = "/.dockerenv";
  std::string HAProxyStartLog = "/var/log/dodi-ve/haproxy-start.log";
};

struct EvidenceRow {
  std::string Label, Value, Note, Tone;
};

struct Finding {
  std::string Key, Check, Title;
  Severity Sev;
  std::string Summary, Advice;
  std::optional<clock::TimePoint> Since;
  bool SinceUTC = false;  // read from the history (written in UTC)
  std::string SinceText;
  std::string Link;
  std::vector<EvidenceRow> Evidence;
  double sortValue = 0;
};

struct Talker {
  std::string IP;
  uint64_t Errors = 0, Handshakes = 0;
  std::string Note;
};

struct Report {
  clock::TimePoint At{};
  std::string Overall = "ok";
  std::map<std::string, int> Counts;
  std::vector<Finding> Findings;
  std::optional<std::vector<Talker>> Talkers;  // absent: null (only the fallback report)
  std::vector<std::string> Errors;
  void finish();
};
nlohmann::ordered_json ToJSON(const Report& r);

class Engine {
 public:
  Engine(Sources src, Config cfg) : src_(std::move(src)), cfg_(cfg) {}
  ~Engine() { Stop(); }
  // One evaluation now, then "health-engine" every 30 s.
  void Start();
  void Stop();
  std::shared_ptr<const Report> Latest() const;
  std::shared_ptr<const Report> EvaluateNow(clock::TimePoint now);
  // The web interface serves the operator's own certificate at `path`, valid until `notAfter`
  // (read once at start-up, as the listener loads it): while it has run out the report carries
  // a finding, since nothing here replaces such a certificate.
  void SetOperatorCert(std::string path, clock::TimePoint notAfter);

 private:
  void checkBackendErrors(Report& r, clock::TimePoint now);
  void checkHandshakes(Report& r, clock::TimePoint now);
  void checkDeadBackends(Report& r, clock::TimePoint now);
  void checkLogPipeline(Report& r, clock::TimePoint now);
  void checkHAProxyLog(Report& r, clock::TimePoint now);
  void checkOperatorCert(Report& r, clock::TimePoint now);
  void checkRuntimeConnection(Report& r);
  void checkMasterSocket(Report& r);
  void checkHAProxyRunning(Report& r);
  void checkHostsOnOwnPorts(Report& r);
  void stampSince(Report& r, clock::TimePoint now);
  std::vector<Talker> talkers(clock::TimePoint now);

  Sources src_;
  Config cfg_;
  std::atomic<std::shared_ptr<const Report>> last_;
  safe::StopSignal stop_;
  std::once_flag once_;
  std::mutex mu_;
  std::map<std::string, clock::TimePoint> first_;
  std::optional<std::pair<std::string, clock::TimePoint>> operatorCert_;  // guarded by mu_
};

// The report of an engine that is absent or has not evaluated yet.
Report FallbackReport();
// Latest of the engine, or the fallback without one.
std::shared_ptr<const Report> LatestOf(const Engine* e);

std::string sinceText(clock::Duration d);
std::string decimal(int places, double x);
int64_t dirSizeMB(const std::string& dir);

}  // namespace dodive::health
