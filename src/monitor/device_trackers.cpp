/*
 * Two independent in-memory trackers follow devices by certificate serial, each behind its own
 * mutex. RateTracker keeps its entries in a slab, linked by index from least to most recently
 * added to, and turns the samples of the last two seconds into rates when a snapshot is taken.
 * DeviceSeenTracker gathers sightings to spare the store: they collect in dirty_, move to due_
 * when their serial's minute has passed, and are written as one batch outside the lock. A batch
 * that fails as a whole goes back to dirty_.
 */
#include "monitor/device_trackers.h"

#include <algorithm>

#include "log/log.h"
#include "store/device_certs.h"
#include "store/device_usage.h"

namespace dodive::monitor {

using namespace std::chrono_literals;

// Samples are expected in time order, as the scan stops at the first one not older than `from`.
// Expired ones are only skipped until they make up half the vector: with 10 samples, 4 expired
// stay and 5 are erased. This avoids shifting the vector at every call.
void RateTracker::trim(Entry& e, clock::TimePoint from) {
  while (e.first < e.samples.size() && e.samples[e.first].at < from) ++e.first;
  if (e.first > 0 && e.first * 2 >= e.samples.size()) {
    e.samples.erase(e.samples.begin(), e.samples.begin() + static_cast<std::ptrdiff_t>(e.first));
    e.first = 0;
  }
}

// The entry must be in the list. A missing neighbour means it was the head or tail, so that end
// moves instead.
void RateTracker::unlink(uint32_t i) {
  Entry& e = slab_[i];
  (e.prev == kNone ? head_ : slab_[e.prev].next) = e.next;
  (e.next == kNone ? tail_ : slab_[e.next].prev) = e.prev;
  e.prev = e.next = kNone;
}

void RateTracker::pushBack(uint32_t i) {
  Entry& e = slab_[i];
  e.prev = tail_;
  e.next = kNone;
  (tail_ == kNone ? head_ : slab_[tail_].next) = i;
  tail_ = i;
}

// Drops an entry that is already unlinked and out of by_.
void RateTracker::release(uint32_t i) {
  Entry& e = slab_[i];
  e.serial.clear();
  e.host.clear();
  std::vector<Sample>().swap(e.samples);  // a dropped device keeps no sample memory
  e.first = 0;
  e.lastSeen = {};
  e.totalIn = e.totalOut = 0;
  free_.push_back(i);
}

// The serial is taken as given, without normalising. Each call moves its entry to the tail, so the
// head is always the serial that has gone longest without a call.
void RateTracker::Add(std::string_view serial, std::string_view host, int64_t bytesIn,
                      int64_t bytesOut, clock::TimePoint at) {
  if (serial.empty()) return;
  std::lock_guard l(mu_);
  uint32_t i;
  if (auto it = by_.find(serial); it != by_.end()) {
    i = it->second;
    if (i != tail_) {
      unlink(i);
      pushBack(i);
    }
  } else {
    // At the limit the head makes room. The map entry goes before release, which clears the serial
    // needed to find it.
    if (by_.size() >= kMaxSerials) {
      uint32_t old = head_;
      unlink(old);
      by_.erase(slab_[old].serial);
      release(old);
    }
    if (free_.empty()) {
      i = static_cast<uint32_t>(slab_.size());
      slab_.emplace_back();
    } else {
      i = free_.back();
      free_.pop_back();
    }
    slab_[i].serial.assign(serial);
    by_.emplace(slab_[i].serial, i);
    pushBack(i);
  }
  Entry& e = slab_[i];
  if (e.host != host) e.host.assign(host);
  e.lastSeen = at;
  e.totalIn += bytesIn;
  e.totalOut += bytesOut;
  e.samples.push_back({at, bytesIn, bytesOut});
  trim(e, at - 2s);
}

// Also does the cleaning up: an entry unseen for more than 60 s is dropped along with its totals,
// which start from zero if the device returns.
std::vector<DeviceRate> RateTracker::Snapshot(clock::TimePoint t) {
  std::vector<DeviceRate> out;
  std::lock_guard l(mu_);
  for (uint32_t i = head_; i != kNone;) {
    Entry& e = slab_[i];
    // Read before unlink, which resets the entry's links and would end the walk here.
    const uint32_t next = e.next;
    if (e.lastSeen < t - 60s) {
      unlink(i);
      by_.erase(e.serial);
      release(i);
      i = next;
      continue;
    }
    trim(e, t - 2s);
    DeviceRate r;
    r.Serial = e.serial;
    r.Host = e.host;
    int64_t in = 0, outB = 0;
    for (size_t k = e.first; k < e.samples.size(); ++k)
      in += e.samples[k].in, outB += e.samples[k].out;
    const size_t n = e.samples.size() - e.first;
    // Times 0.5 is division by the two-second window: 3 samples with 4000 bytes in all give 2000
    // bytes and 1.5 requests per second. A device that has only just appeared is averaged over the
    // full two seconds too.
    r.In = static_cast<double>(in) * 0.5;
    r.Out = static_cast<double>(outB) * 0.5;
    r.Requests = static_cast<double>(n) * 0.5;
    r.Active = n > 0;
    r.TotalIn = e.totalIn;
    r.TotalOut = e.totalOut;
    r.LastSeen = e.lastSeen;
    out.push_back(std::move(r));
    i = next;
  }
  std::sort(out.begin(), out.end(),
            [](const DeviceRate& a, const DeviceRate& b) { return a.Serial < b.Serial; });
  return out;  // by serial, in byte order
}

std::map<std::string, DeviceRate> RateTracker::Rates(clock::TimePoint t) {
  std::map<std::string, DeviceRate> m;
  for (auto& r : Snapshot(t)) {
    // The key is copied first, because r itself is moved into the map.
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
  // Changed in place, so after a false result `out` may hold part of a rejected serial.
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

// A serial's first sighting is due at once, later ones wait until 60 s after the last due one.
// Sightings at 0, 10 and 70 s give one record at 0 with 1 request and one at 70 with 2. Without a
// later sighting, pending counts wait for Flush.
void DeviceSeenTracker::Record(std::string_view serial, std::string_view ip, std::string_view host,
                               int64_t bytesSent, clock::TimePoint at) {
  bool full = false;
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
    due_.push_back({k, std::move(p)});
    dirty_.erase(d);
    full = due_.size() >= kMaxDue;
    // Keeps the throttle map bounded. Entries over an hour old no longer hold anything back; if
    // dropping them is not enough, all go, and the only cost is that each serial's next sighting
    // is due early.
    if (last_.size() > kMaxThrottle) {
      boost::unordered::erase_if(last_, [&](const auto& kv) { return kv.second < at - 1h; });
      if (last_.size() > kMaxThrottle) last_.clear();
    }
  }
  // Called after the block because WriteDue takes mu_ itself.
  if (full) WriteDue();
}

// The batch is swapped out under the lock and written without it, so Record does not wait for the
// database.
void DeviceSeenTracker::WriteDue() {
  std::vector<Due> due;
  {
    std::lock_guard l(mu_);
    if (due_.empty()) return;
    due.swap(due_);
  }
  write(due);
  due.clear();
  std::lock_guard l(mu_);
  // Only while due_ is still empty: sightings that arrived during the write would otherwise be
  // swapped away and lost.
  if (due_.empty()) due_.swap(due);  // keeps the vector's memory for the next read
}

// Takes pending sightings regardless of the 60 s and restarts their throttle. A serial can be in
// the batch twice, its older due record ahead of the pending one.
void DeviceSeenTracker::Flush() {
  std::vector<Due> all;
  {
    std::lock_guard l(mu_);
    all.swap(due_);
    for (auto& [s, p] : dirty_) {
      last_[s] = p.at;
      all.push_back({s, std::move(p)});
    }
    dirty_.clear();
  }
  write(all);
}

// Must be called without mu_, which requeue takes. Failure has two levels: if the whole call
// fails, the batch is requeued; if single parts of a sighting fail, they are only logged. Without
// a store the batch is dropped.
void DeviceSeenTracker::write(std::vector<Due>& due) {
  if (!db_ || due.empty()) return;
  std::vector<store::Sighting> batch;
  batch.reserve(due.size());
  for (const Due& d : due)
    batch.push_back({d.serial, d.p.ip, d.p.host, d.p.at, d.p.requests, d.p.bytes});
  std::vector<store::SightingFailures> failed(due.size());
  if (auto st = store::RecordDeviceCertSightings(*db_, batch, failed); !st) {
    log::Warn("device seen ({} sightings, kept for the next write): {}", due.size(),
              st.error().message);
    // The throttle times in last_ stay as they are, so the requeued counts go out with a sighting
    // at least 60 s later or with Flush.
    requeue(due);
    return;
  }
  for (size_t i = 0; i < due.size(); ++i) {
    const std::string& serial = due[i].serial;
    if (failed[i].seen) log::Warn("device seen {}: {}", serial, failed[i].seen->message);
    if (failed[i].event) log::Warn("device event {}: {}", serial, failed[i].event->message);
    if (failed[i].usage) log::Warn("device usage {}: {}", serial, failed[i].usage->message);
  }
}

// Sightings whose transaction failed (nothing of it was written) join the pending ones: the
// counts add up, the latest address, host and time win.
void DeviceSeenTracker::requeue(std::vector<Due>& due) {
  std::lock_guard l(mu_);
  for (Due& d : due) {
    auto [it, added] = dirty_.try_emplace(d.serial);
    Pending& p = it->second;
    // Newer sightings may have come in during the write. A failed record of 5 requests from second
    // 10 meeting 2 pending from second 12 becomes 7 requests with the address, host and time of
    // second 12.
    if (added || d.p.at > p.at) {
      p.ip = std::move(d.p.ip);
      p.host = std::move(d.p.host);
      p.at = d.p.at;
    }
    p.requests += d.p.requests;
    p.bytes += d.p.bytes;
  }
}

}  // namespace dodive::monitor
