/*
 * Follows the log and spreads what each line tells over the attached trackers. The follow loop
 * hands over lines in batches; each is reduced to its HAProxy record, parsed once and passed to
 * the trackers in turn, and due device sightings are written after the batch. A second task prunes
 * on a timer, and one stop signal ends both. The optional trackers are atomic pointers, loaded
 * into a local before the null test, so a detach in between cannot turn the tested pointer null.
 */
#include "monitor/log_collector.h"

#include <algorithm>

#include "log/log.h"
#include "monitor/ban_manager.h"
#include "monitor/device_trackers.h"
#include "monitor/error_trackers.h"
#include "monitor/follow.h"
#include "monitor/geo_trackers.h"
#include "paths/paths.h"

namespace dodive::monitor {

using namespace std::chrono_literals;

namespace {

// s as it stands when it is plain ASCII (nearly always), else its mended copy kept in slot.
std::string_view validUTF8(std::string_view s, std::string& slot) {
  // The result points into s or into slot, so both must outlive its use.
  if (std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return s;
  slot = ToValidUTF8(s);
  return slot;
}

}  // namespace

std::vector<std::string> LogCandidates() {
  const auto& p = paths::Get();
  return {p.haproxy_log_primary, p.haproxy_log_secondary, p.haproxy_log_syslog};
}

LogCollector::LogCollector(ConnTracker* conns, LatencyTracker* latency)
    : LogCollector(conns, latency, Options{}) {}

LogCollector::LogCollector(ConnTracker* conns, LatencyTracker* latency, Options o)
    : conns_(conns), latency_(latency), opt_(std::move(o)) {
  if (opt_.candidates.empty()) opt_.candidates = LogCandidates();
}

void LogCollector::Start() {
  safe::GoSupervised("log-collector", [this] { run(); });
  safe::GoSupervised("log-collector-housekeep", [this] { housekeep(); });
}

void LogCollector::Stop() {
  stop_.Fire();
}

void LogCollector::HandleLine(std::string_view line) {
  handle(line, clock::Now());
  if (auto* d = devices_.load()) d->WriteDue();
}

void LogCollector::HandleLines(std::span<const std::string_view> lines) {
  const clock::TimePoint now = clock::Now();
  for (std::string_view l : lines) handle(l, now);
  // The device sightings that fell due in these lines, in one transaction.
  if (auto* d = devices_.load()) d->WriteDue();
}

void LogCollector::handle(std::string_view line, clock::TimePoint now) {
  auto rec = haproxyRecord(line);
  if (!rec) return;
  LogView v;
  if (!parseRecordView(*rec, v)) {
    // Not a request line: only a failed TLS handshake counts.
    HandshakeLine hs;
    if (auto* h = handshakes_.load(); h && parseHandshakeLine(*rec, hs)) {
      std::string ip, fe;
      h->Record(validUTF8(hs.ip, ip), validUTF8(hs.frontend, fe), now);
    }
    return;
  }
  const LogView* r = &v;
  if (conns_)
    conns_->Record(r->clientIP, r->displayFrontend, r->displayBackend, r->server, r->status, now);
  if (auto* b = bans_.load()) b->Record(r->clientIP, r->displayBackend, r->status, now);
  if (auto* g = geo_.load()) g->Record(r->clientIP);
  if (auto* b = blk_.load()) b->Record(r->clientIP, r->displayBackend);
  // The serial is filled only for frontends starting with "fe_httpcert_" whose capture is not
  // empty. Rates are fed inside the device branch, so without a device tracker none are counted.
  if (!r->serial.empty()) {
    if (auto* d = devices_.load()) {
      d->Record(r->serial, r->clientIP, r->displayBackend, r->bytesSent, now);
      if (auto* rt = rates_.load())
        rt->Add(r->serial, r->displayBackend, r->bytesReceived, r->bytesSent, now);
    }
  }
  // The parser gives -1 for a timer that is negative or no number: "0/0/1/-1/30" leaves no latency
  // sample, though the trackers above have already counted the request.
  if (latency_ && r->timers[3] >= 0) {
    latency_->Record(r->backend, r->status, now, r->timers[0], r->timers[1], r->timers[2],
                     r->timers[3], r->timers[4]);
  }
  if (auto* e = errors_.load()) {
    std::string label, mended;
    // The label comes from the raw record, which unlike the parsed fields has not been mended,
    // hence the UTF-8 step below. Under status 500 it stays empty and the work is saved.
    if (r->status >= 500) label = normalizeRequest(*rec);
    e->Record(r->backend, r->clientIP, validUTF8(label, mended), r->status, r->server == "<NOSRV>",
              now);
  }
}

void LogCollector::PruneOnce() {
  if (conns_) conns_->Prune();
  if (latency_) latency_->Prune();
  if (auto* h = handshakes_.load()) h->Prune();
  if (auto* e = errors_.load()) e->Prune();
}

void LogCollector::housekeep() {
  while (!stop_.WaitFor(5s)) PruneOnce();
}

void LogCollector::run() {
  FollowHooks hooks;
  hooks.lines = [this](std::span<const std::string_view> ls) { HandleLines(ls); };
  hooks.openFailed = [this](const std::string& path, const std::string& err) {
    log::Warn("log-collector: open {}: {}", path, err);
    // Waits out the idle time before another try; false means the stop signal fired meanwhile.
    return !stop_.WaitFor(opt_.idleWait);
  };
  for (;;) {
    // The candidates are searched anew on each pass, so after a rotation an earlier path that has
    // since appeared wins.
    std::string chosen = firstExisting(opt_.candidates);
    if (chosen.empty()) {
      if (stop_.WaitFor(opt_.idleWait)) return;
      continue;
    }
    if (followFile(chosen, stop_, opt_.readTick, opt_.rotateTick, hooks) == FollowEnd::Stopped)
      return;
    if (stop_.WaitFor(opt_.pause)) return;
  }
}

}  // namespace dodive::monitor
