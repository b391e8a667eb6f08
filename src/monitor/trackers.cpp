/*
 * Keeps two bounded, mutex-guarded summaries of log traffic: the recent clients of each backend,
 * and each backend's response times. Record folds one line into an entry or a one-second slot;
 * Snapshot drops what has left the window and returns sorted copies. At its cap a tracker uses
 * oldest_, a lower bound on every last-seen time, to decide whether a purge can free room; if none
 * comes free, the new key is dropped while known keys go on counting.
 */
#include "monitor/trackers.h"

#include <algorithm>
#include <cstring>

namespace dodive::monitor {

// Mixes the two hashes unevenly, so swapping address and backend gives a different result. Equal
// hashes are still possible, so Record compares the texts as well.
uint64_t ConnTracker::hashOf(std::string_view ip, std::string_view backend) {
  uint64_t h = HashBytes(ip);
  uint64_t g = HashBytes(backend);
  h ^= g + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h;
}

// The texts lie end to end without separators, so a text starts at the sum of the lengths before
// it: with an 8-byte address and a 3-byte backend, the frontend starts at byte 11. The view is
// good only until the entry moves or its texts are rewritten.
std::string_view ConnTracker::Entry::text(Text t) const {
  size_t from = 0;
  for (int i = 0; i < t; ++i) from += len[static_cast<size_t>(i)];
  return {texts() + from, len[t]};
}

void ConnTracker::Entry::setTexts(std::string_view ip, std::string_view backend,
                                  std::string_view frontend, std::string_view server) {
  const size_t total = ip.size() + backend.size() + frontend.size() + server.size();
  // Each field is part of one log line (at most 64 KiB), so each length fits. The views point
  // into the line, never into the entry.
  std::unique_ptr<char[]> block;
  char* out = inl;
  if (total > sizeof inl) {
    block = std::make_unique<char[]>(total);
    out = block.get();
  }
  size_t at = 0;
  // This order must match the enum Text, as text() adds up lengths by it and Record compares
  // address and backend at the front.
  for (std::string_view v : {ip, backend, frontend, server}) {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!v.empty()) std::memcpy(out + at, v.data(), v.size());
    at += v.size();
  }
  // Frees the old block. When the texts went into inl, block is null, and that is what makes
  // texts() read inl again.
  heap = std::move(block);
  len = {static_cast<uint32_t>(ip.size()), static_cast<uint32_t>(backend.size()),
         static_cast<uint32_t>(frontend.size()), static_cast<uint32_t>(server.size())};
}

// Needs mu_ held. The keys in entries_ are distinct, so each one takes the first empty slot
// without any comparison. The 32 stored hash bits are enough, as the mask uses only the low 15.
void ConnTracker::rebuildIndexLocked() {
  index_.assign(kIndexSize, IndexSlot{});
  constexpr size_t mask = kIndexSize - 1;
  for (size_t i = 0; i < entries_.size(); ++i) {
    size_t pos = static_cast<size_t>(entries_[i].hash) & mask;
    while (index_[pos].entry != 0) pos = (pos + 1) & mask;
    index_[pos] = {static_cast<uint32_t>(entries_[i].hash), static_cast<uint32_t>(i + 1)};
  }
}

// Needs mu_ held. An entry exactly window_ old stays. The same pass works out oldest_ afresh from
// the survivors; with none left it stays at the maximum.
void ConnTracker::purgeLocked(clock::TimePoint now) {
  oldest_ = clock::TimePoint::max();
  auto stale = std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    if (e.lastSeen < now - window_) return true;
    oldest_ = std::min(oldest_, e.lastSeen);
    return false;
  });
  // With nothing removed, no entry has moved and the index still holds. Otherwise positions have
  // shifted and it must be rebuilt.
  if (stale == entries_.end()) return;
  entries_.erase(stale, entries_.end());
  rebuildIndexLocked();
}

void ConnTracker::Record(std::string_view ip, std::string_view frontend, std::string_view backend,
                         std::string_view server, int status, clock::TimePoint at) {
  if (ip.empty()) return;
  const uint64_t h = hashOf(ip, backend);
  std::lock_guard l(mu_);
  if (index_.empty()) index_.assign(kIndexSize, IndexSlot{});
  constexpr size_t mask = kIndexSize - 1;
  // Returns the slot of the matching key, or the empty slot where it belongs. The loop ends
  // because at least half of the slots are empty. Lengths are compared first, so memcmp stays
  // within the stored texts.
  auto find = [&]() -> size_t {
    size_t pos = static_cast<size_t>(h) & mask;
    for (;;) {
      const IndexSlot& s = index_[pos];
      if (s.entry == 0) return pos;
      if (s.hash == static_cast<uint32_t>(h)) {
        const Entry& e = entries_[s.entry - 1];
        if (e.len[Entry::kIP] == ip.size() && e.len[Entry::kBackend] == backend.size()) {
          const char* t = e.texts();
          if (std::memcmp(t, ip.data(), ip.size()) == 0 &&
              (backend.empty() || std::memcmp(t + ip.size(), backend.data(), backend.size()) == 0))
            return pos;
        }
      }
      pos = (pos + 1) & mask;
    }
  };
  size_t pos = find();
  if (index_[pos].entry == 0) {
    if (entries_.size() >= kMaxKeys) {
      // With a 300 s window and a line at second 1000, a purge is tried only if oldest_ lies
      // before second 700.
      if (oldest_ < at - window_) {
        const size_t before = entries_.size();
        purgeLocked(at);
        // The purge rebuilt the index, so the slot found earlier may now belong to another key.
        if (entries_.size() != before) pos = find();
      }
      if (entries_.size() >= kMaxKeys) return;
    }
    Entry& e = entries_.emplace_back();
    e.hash = static_cast<uint32_t>(h);
    e.setTexts(ip, backend, frontend, server);
    // After emplace_back the size is the new entry's index + 1, just what a slot stores.
    index_[pos] = {static_cast<uint32_t>(h), static_cast<uint32_t>(entries_.size())};
  }
  Entry& e = entries_[index_[pos].entry - 1];
  // Frontend and server are not part of the key; the latest line's values win. A new length would
  // shift the packed texts, so all four are written again.
  if (e.text(Entry::kFrontend) != frontend || e.text(Entry::kServer) != server)
    e.setTexts(ip, backend, frontend, server);
  e.lastStatus = status;
  e.lastSeen = at;
  oldest_ = std::min(oldest_, at);  // a line may be older than the entry's last one
  ++e.count;
}

void ConnTracker::Prune() {
  std::lock_guard l(mu_);
  purgeLocked(clock::Now());
}

std::vector<ConnInfo> ConnTracker::Snapshot() {
  std::vector<ConnInfo> out;
  {
    std::lock_guard l(mu_);
    purgeLocked(clock::Now());
    out.reserve(entries_.size());
    for (const auto& e : entries_) {
      ConnInfo c;
      c.IP = e.text(Entry::kIP);
      c.Frontend = e.text(Entry::kFrontend);
      c.Backend = e.text(Entry::kBackend);
      c.Server = e.text(Entry::kServer);
      c.LastSeen = e.lastSeen;
      c.LastStatus = e.lastStatus;
      c.Count = e.count;
      out.push_back(std::move(c));
    }
  }
  std::sort(out.begin(), out.end(),
            [](const ConnInfo& a, const ConnInfo& b) { return a.LastSeen > b.LastSeen; });
  return out;
}

namespace {
int64_t unixSec(clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
}  // namespace

void LatencyTracker::Record(std::string_view backend, int status, clock::TimePoint at, int64_t tR,
                            int64_t tW, int64_t tC, int64_t tr, int64_t ta) {
  // A line without a usable response time is left out entirely, also from the request and error
  // counts.
  if (backend.empty() || tr < 0 || tr > 60000) return;
  std::lock_guard l(mu_);
  auto it = m_.find(backend);
  if (it == m_.end()) {
    // Stale backends are looked for only when a new one meets a full map.
    if (m_.size() >= kMaxBackends && oldest_ < at - window_) {
      oldest_ = clock::TimePoint::max();
      boost::unordered::erase_if(m_, [&](const auto& kv) {
        if (kv.second.lastSeen < at - window_) return true;
        oldest_ = std::min(oldest_, kv.second.lastSeen);
        return false;
      });
    }
    if (m_.size() >= kMaxBackends) return;
    Backend b;
    b.slots.resize(static_cast<size_t>(slots_));
    it = m_.emplace(std::string(backend), std::move(b)).first;
  }
  Backend& b = it->second;
  b.lastSeen = at;
  oldest_ = std::min(oldest_, at);
  int64_t s = unixSec(at);
  // The second modulo keeps the index from going negative for times before 1970: with 60 slots,
  // second 125 gives 5 and second -1 gives 59.
  int64_t idx = ((s % slots_) + slots_) % slots_;
  Slot& sl = b.slots[static_cast<size_t>(idx)];
  // Seconds 65 and 125 share slot 5, so a slot left from another second is cleared before it
  // counts again.
  if (sl.sec != s) {
    sl = Slot{};
    sl.sec = s;
  }
  ++sl.count;
  if (status >= 500) ++sl.errors;
  size_t bucket = 19;
  for (size_t i = 0; i < kBounds.size(); ++i) {
    // Bounds are inclusive upper limits: 12 ms passes 10 and lands in bucket 6, whose bound is 15.
    if (tr <= kBounds[i]) {
      bucket = i;
      break;
    }
  }
  ++sl.buckets[bucket];
  sl.sumMs += static_cast<double>(tr);
  // A timer of -1 adds to neither sum nor count, so it cannot pull the average down.
  if (tR >= 0) sl.sumRecv += static_cast<double>(tR), ++sl.nRecv;
  if (tW >= 0) sl.sumWait += static_cast<double>(tW), ++sl.nWait;
  if (tC >= 0) sl.sumConn += static_cast<double>(tC), ++sl.nConn;
  if (ta >= 0) sl.sumTotal += static_cast<double>(ta), ++sl.nTotal;
}

// Leaves oldest_ alone: removing backends can only raise the true oldest time, so it remains a
// valid lower bound.
void LatencyTracker::Prune() {
  auto now = clock::Now();
  std::lock_guard l(mu_);
  boost::unordered::erase_if(m_,
                             [&](const auto& kv) { return kv.second.lastSeen < now - window_; });
}

// Interpolates linearly inside the bucket that reaches the target rank. With 4 requests up to 5
// ms, 10 up to 7 ms and q = 0.5, the target is 5, and the result is 5 + (5 - 4) / (10 - 4) * 2,
// about 5.33 ms.
double LatencyTracker::percentile(const std::vector<uint64_t>& cum, uint64_t total, double q) {
  if (total == 0) return 0;
  double target = static_cast<double>(total) * q;
  double lower = 0, prev = 0;
  for (size_t i = 0; i < kBounds.size() && i < cum.size(); ++i) {
    double k = static_cast<double>(cum[i]);
    if (k >= target) {
      double bound = static_cast<double>(kBounds[i]);
      // Avoids a division by zero, for example when q is 0 and the first bucket is empty.
      if (k - prev <= 0) return bound;
      double frac = std::clamp((target - prev) / (k - prev), 0.0, 1.0);
      return lower + frac * (bound - lower);
    }
    lower = static_cast<double>(kBounds[i]);
    prev = k;
  }
  return static_cast<double>(kBounds.back());
}

std::vector<LatencyStat> LatencyTracker::Snapshot() {
  auto t = clock::Now();
  int64_t now = unixSec(t);
  std::vector<LatencyStat> out;
  std::lock_guard l(mu_);
  boost::unordered::erase_if(m_, [&](const auto& kv) { return kv.second.lastSeen < t - window_; });
  for (const auto& [name, b] : m_) {
    Slot sum;
    for (const auto& sl : b.slots) {
      // Slots are cleared only on reuse, so a quiet backend keeps old ones. At second 125 with 60
      // slots, seconds up to 65 are skipped.
      if (sl.count == 0 || sl.sec <= now - slots_) continue;
      sum.count += sl.count;
      sum.errors += sl.errors;
      for (size_t i = 0; i < sum.buckets.size(); ++i) sum.buckets[i] += sl.buckets[i];
      sum.sumMs += sl.sumMs;
      sum.sumRecv += sl.sumRecv, sum.nRecv += sl.nRecv;
      sum.sumWait += sl.sumWait, sum.nWait += sl.nWait;
      sum.sumConn += sl.sumConn, sum.nConn += sl.nConn;
      sum.sumTotal += sl.sumTotal, sum.nTotal += sl.nTotal;
    }
    if (sum.count == 0) continue;
    LatencyStat st;
    st.Backend = name;
    st.Count = sum.count;
    // Divides by the whole window, even for a backend first seen a moment ago: 30 requests in 60
    // slots give 0.5.
    st.RPS = static_cast<double>(sum.count) / slots_;
    st.ErrorRate = static_cast<double>(sum.errors) / static_cast<double>(sum.count);
    st.Buckets.resize(20);
    uint64_t run = 0;
    // Running sums: bucket counts 2, 0, 3 become 2, 2, 5, and the last entry equals Count.
    for (size_t i = 0; i < 20; ++i) st.Buckets[i] = run += sum.buckets[i];
    st.P50 = percentile(st.Buckets, sum.count, 0.5);
    st.P95 = percentile(st.Buckets, sum.count, 0.95);
    st.P99 = percentile(st.Buckets, sum.count, 0.99);
    auto avg = [](double s, uint64_t n) { return n ? s / static_cast<double>(n) : -1.0; };
    st.AvgRecv = avg(sum.sumRecv, sum.nRecv);
    st.AvgWait = avg(sum.sumWait, sum.nWait);
    st.AvgConnect = avg(sum.sumConn, sum.nConn);
    st.AvgResp = sum.sumMs / static_cast<double>(sum.count);
    st.AvgTotal = avg(sum.sumTotal, sum.nTotal);
    st.SumMs = sum.sumMs;
    out.push_back(std::move(st));
  }
  // Busiest first; the name breaks ties, as the map's own order is arbitrary.
  std::sort(out.begin(), out.end(), [](const LatencyStat& a, const LatencyStat& b) {
    return a.Count != b.Count ? a.Count > b.Count : a.Backend < b.Backend;
  });
  return out;
}

}  // namespace dodive::monitor
