#include "monitor/device_trackers.h"

#include <algorithm>

#include "log/log.h"
#include "store/device_certs.h"
#include "store/device_usage.h"

namespace dodive::monitor {

using namespace std::chrono_literals;

void RateTracker::Add(std::string_view serial, std::string_view host, int64_t bytesIn,
                      int64_t bytesOut, clock::TimePoint at) {
  if (serial.empty()) return;
  std::lock_guard l(mu_);
  auto it = by_.find(serial);
  if (it == by_.end()) {
    if (by_.size() >= kMaxSerials) {
      by_.erase(by_.find(*recent_.front()));
      recent_.pop_front();
    }
    it = by_.emplace(std::string(serial), Entry{}).first;
    it->second.recent = recent_.insert(recent_.end(), &it->first);
  } else {
    recent_.splice(recent_.end(), recent_, it->second.recent);
  }
  Entry& e = it->second;
  if (e.host != host) e.host = std::string(host);
  e.lastSeen = at;
  e.totalIn += bytesIn;
  e.totalOut += bytesOut;
  e.samples.push_back({at, bytesIn, bytesOut});
  auto keep = std::find_if(e.samples.begin(), e.samples.end(),
                           [&](const Sample& s) { return s.at >= at - 2s; });
  e.samples.erase(e.samples.begin(), keep);
}

std::vector<DeviceRate> RateTracker::Snapshot(clock::TimePoint t) {
  std::vector<DeviceRate> out;
  std::lock_guard l(mu_);
  for (auto it = by_.begin(); it != by_.end();) {
    Entry& e = it->second;
    if (e.lastSeen < t - 60s) {
      recent_.erase(e.recent);
      it = by_.erase(it);
      continue;
    }
    auto keep = std::find_if(e.samples.begin(), e.samples.end(),
                             [&](const Sample& s) { return s.at >= t - 2s; });
    e.samples.erase(e.samples.begin(), keep);
    DeviceRate r;
    r.Serial = it->first;
    r.Host = e.host;
    int64_t in = 0, outB = 0;
    for (const auto& s : e.samples) in += s.in, outB += s.out;
    r.In = static_cast<double>(in) * 0.5;
    r.Out = static_cast<double>(outB) * 0.5;
    r.Requests = static_cast<double>(e.samples.size()) * 0.5;
    r.Active = !e.samples.empty();
    r.TotalIn = e.totalIn;
    r.TotalOut = e.totalOut;
    r.LastSeen = e.lastSeen;
    out.push_back(std::move(r));
    ++it;
  }
  std::sort(out.begin(), out.end(),
            [](const DeviceRate& a, const DeviceRate& b) { return a.Serial < b.Serial; });
  return out;  // by serial, in byte order
}

std::map<std::string, DeviceRate> RateTracker::Rates(clock::TimePoint t) {
  std::map<std::string, DeviceRate> m;
  for (auto& r : Snapshot(t)) {
    std::string k = r.Serial;
    m.emplace(std::move(k), std::move(r));
  }
  return m;
}

namespace {

// Upper-case hex of 8 to 32 digits after trimming, into out; false when the serial is not one.
bool normalizeSerialInto(std::string_view s, std::string& out) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  if (s.size() < 8 || s.size() > 32) return false;
  out.assign(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

std::string DeviceSeenTracker::NormalizeSerial(std::string_view s) {
  std::string out;
  if (!normalizeSerialInto(s, out)) return "";
  return out;
}

void DeviceSeenTracker::Record(std::string_view serial, std::string_view ip, std::string_view host,
                               int64_t bytesSent, clock::TimePoint at) {
  std::string s;
  Pending take;
  {
    std::lock_guard l(mu_);
    // The serial is normalised into a buffer kept across lines: a sighting that stays
    // pending costs no allocation.
    if (!normalizeSerialInto(serial, serialBuf_)) return;
    const std::string& k = serialBuf_;
    auto d = dirty_.find(k);
    if (d == dirty_.end()) d = dirty_.emplace(k, Pending{}).first;
    Pending& p = d->second;
    p.ip.assign(ip);
    p.host.assign(host);
    p.at = at;
    ++p.requests;
    if (bytesSent > 0) p.bytes += bytesSent;
    auto it = last_.find(k);
    if (it != last_.end() && at - it->second < 60s) return;  // stays pending
    if (it != last_.end())
      it->second = at;
    else
      last_.emplace(k, at);
    take = std::move(p);
    dirty_.erase(d);
    s = k;
    if (last_.size() > kMaxThrottle) {
      boost::unordered::erase_if(last_, [&](const auto& kv) { return kv.second < at - 1h; });
      if (last_.size() > kMaxThrottle) last_.clear();
    }
  }
  write(s, take);
}

void DeviceSeenTracker::Flush() {
  StringMap<Pending> all;
  {
    std::lock_guard l(mu_);
    all.swap(dirty_);
    for (const auto& [s, p] : all) last_[s] = p.at;
  }
  for (const auto& [s, p] : all) write(s, p);
}

void DeviceSeenTracker::write(const std::string& serial, const Pending& p) {
  if (!db_) return;
  store::SightingFailures failed;
  auto st = store::RecordDeviceCertSighting(*db_, serial, p.ip, p.host, p.at, p.requests, p.bytes,
                                            failed);
  if (!st) log::Warn("device seen {}: {}", serial, st.error().message);
  if (failed.seen) log::Warn("device seen {}: {}", serial, failed.seen->message);
  if (failed.event) log::Warn("device event {}: {}", serial, failed.event->message);
  if (failed.usage) log::Warn("device usage {}: {}", serial, failed.usage->message);
}

}  // namespace dodive::monitor
