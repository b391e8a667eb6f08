/*
 * Counts server errors per backend and failed TLS handshakes per client address, and cuts log
 * records down to the labels and addresses such counts are kept under. Both trackers hold five
 * one-minute slots per key, which slotFor reuses in turn. Record adds one event, Snapshot sums the
 * slots that lie in the window and sorts the result, and Prune drops keys idle for more than ten
 * minutes; each of them takes its tracker's mutex. The JSON functions at the end render the
 * snapshots.
 */
#include "monitor/error_trackers.h"

#include <algorithm>

#include "monitor/logline.h"

namespace dodive::monitor {

using namespace std::chrono_literals;

namespace {

// Division rounds toward zero, so negative seconds are shifted first to round down: -1 gives (-1 -
// 59) / 60 = -1, not 0.
int64_t unixMinute(clock::TimePoint t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s >= 0 ? s / 60 : (s - 59) / 60;
}

// Minutes five apart share a slot: 97 and 102 both have index 2. A slot still carrying another
// minute is emptied first, so the caller can add to it at once.
template <typename Slot>
Slot& slotFor(std::array<Slot, 5>& slots, int64_t min) {
  // The second modulo keeps the index from going negative: minute -1 gives index 4.
  Slot& s = slots[static_cast<size_t>(((min % 5) + 5) % 5)];
  if (s.min != min) {
    s = Slot{};
    s.min = min;
  }
  return s;
}

}  // namespace

// Counts a request in its minute's slot whatever its status, because the total is the base of the
// error rate. Only a status of 500 or more goes on to the path and address counts.
void ErrorTracker::Record(std::string_view backend, std::string_view ip, std::string_view label,
                          int status, bool noServer, clock::TimePoint at) {
  if (backend.empty()) return;
  std::lock_guard l(mu_);
  auto it = backends_.find(backend);
  if (it == backends_.end()) {
    // A full table ignores new backends until Prune frees places; known ones keep counting.
    if (backends_.size() >= kMaxBackends) return;
    it = backends_.emplace(std::string(backend), Backend{}).first;
  }
  Backend& b = it->second;
  Slot& s = slotFor(b.slots, unixMinute(at));
  ++s.total;
  b.lastSeen = at;
  if (noServer) ++s.noSrv;
  if (status < 500) return;
  ++s.errors;
  if (!label.empty()) {
    // With 64 labels present, a new one is counted under the overflow key, so the map holds at
    // most 65 entries.
    if (auto p = b.paths.find(label); p != b.paths.end())
      ++p->second;
    else if (b.paths.size() >= kMaxPaths)
      ++b.paths[std::string(kOverflowLabel)];
    else
      b.paths.emplace(std::string(label), 1);
  }
  if (!ip.empty()) {
    if (auto p = b.ips.find(ip); p != b.ips.end())
      ++p->second;
    else if (b.ips.size() < kMaxIPs)
      b.ips.emplace(std::string(ip), 1);
    else
      ++b.ips[std::string(kOverflowLabel)];
  }
}

std::vector<LabelCount> ErrorTracker::topN(const StringMap<uint64_t>& m, size_t n) {
  std::vector<LabelCount> v;
  v.reserve(m.size());
  for (const auto& [k, c] : m) v.push_back({k, c});
  // The label decides between equal counts, which makes the result independent of the hash map's
  // iteration order.
  auto before = [](const LabelCount& a, const LabelCount& b) {
    return a.Count != b.Count ? a.Count > b.Count : a.Label < b.Label;
  };
  // Only the first n places have to be in order; partial_sort leaves the rest unsorted, and they
  // are cut off.
  if (v.size() > n) {
    std::partial_sort(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n), v.end(), before);
    v.resize(n);
  } else {
    std::sort(v.begin(), v.end(), before);
  }
  return v;
}

std::vector<BackendErrorStat> ErrorTracker::Snapshot(clock::TimePoint t) {
  int64_t now = unixMinute(t);
  std::vector<BackendErrorStat> out;
  std::lock_guard l(mu_);
  for (const auto& [name, b] : backends_) {
    BackendErrorStat st;
    st.Backend = name;
    for (const auto& s : b.slots) {
      // With now at 100 the minutes 96 to 100 count: the running one and the four before it. A
      // backend without new traffic keeps its old slots, so they must be filtered here.
      if (s.min < now - 4 || s.min > now) continue;
      st.Total += s.total;
      st.Errors += s.errors;
      st.NoSrv += s.noSrv;
    }
    // Leaves out backends without traffic in the window and keeps the division below from having a
    // zero divisor.
    if (st.Total == 0) continue;
    st.ErrorRate = static_cast<double>(st.Errors) / static_cast<double>(st.Total);
    // The path and address counts carry no minute. They add up until Prune clears them, so they
    // can reach further back than Errors.
    if (st.Errors > 0) {
      st.TopPaths = topN(b.paths, 5);
      st.TopIPs = topN(b.ips, 5);
    }
    out.push_back(std::move(st));
  }
  // Most errors first, ties by backend name in byte order.
  std::sort(out.begin(), out.end(), [](const BackendErrorStat& a, const BackendErrorStat& b) {
    return a.Errors != b.Errors ? a.Errors > b.Errors : a.Backend < b.Backend;
  });
  return out;
}

void ErrorTracker::Prune() {
  auto t = clock::Now();
  int64_t now = unixMinute(t);
  std::lock_guard l(mu_);
  boost::unordered::erase_if(backends_,
                             [&](const auto& kv) { return kv.second.lastSeen < t - 10min; });
  for (auto& [name, b] : backends_) {
    bool recentErrors = false;
    for (const auto& s : b.slots)
      if (s.min >= now - 4 && s.min <= now && s.errors > 0) recentErrors = true;
    // Once the window holds no error, the top lists start afresh for the next series of errors.
    if (!recentErrors && !b.paths.empty()) {
      b.paths.clear();
      b.ips.clear();
    }
  }
}

// The slots cover the window, while total and firstSeen last as long as the entry. New addresses
// are ignored at the limit.
void HandshakeTracker::Record(std::string_view ip, std::string_view frontend, clock::TimePoint at) {
  if (ip.empty()) return;
  std::lock_guard l(mu_);
  auto it = byIP_.find(ip);
  if (it == byIP_.end()) {
    if (byIP_.size() >= limit_) return;
    Window w;
    w.firstSeen = at;
    it = byIP_.emplace(std::string(ip), std::move(w)).first;
  }
  Window& w = it->second;
  ++slotFor(w.slots, unixMinute(at)).count;
  ++w.total;
  w.lastSeen = at;
  if (!frontend.empty()) {
    // A ninth frontend name is not kept; the failure itself is already in the slot and the total.
    if (auto f = w.frontends.find(frontend); f != w.frontends.end())
      ++f->second;
    else if (w.frontends.size() < 8)
      w.frontends.emplace(std::string(frontend), 1);
  }
}

std::vector<HandshakeStat> HandshakeTracker::Snapshot(clock::TimePoint t) {
  int64_t now = unixMinute(t);
  std::vector<HandshakeStat> out;
  {
    // The lock covers only the copying; sorting works on the local result.
    std::lock_guard l(mu_);
    for (const auto& [ip, w] : byIP_) {
      uint64_t c = 0;
      for (const auto& s : w.slots)
        if (s.min >= now - 4 && s.min <= now) c += s.count;
      if (c == 0) continue;
      HandshakeStat st;
      st.IP = ip;
      st.Count = c;
      // The divisor is the full window even for an address first seen a moment ago: 10 failures
      // give 2.0.
      st.PerMinute = static_cast<double>(c) / 5.0;
      st.Total = w.total;
      uint64_t best = 0;
      // The map is ordered and the comparison strict, so on a tie the first name in byte order
      // wins.
      for (const auto& [f, n] : w.frontends)
        if (n > best) best = n, st.Frontend = f;
      st.FirstSeen = w.firstSeen;
      st.LastSeen = w.lastSeen;
      out.push_back(std::move(st));
    }
  }
  std::sort(out.begin(), out.end(), [](const HandshakeStat& a, const HandshakeStat& b) {
    return a.Count != b.Count ? a.Count > b.Count : a.IP < b.IP;
  });
  return out;
}

void HandshakeTracker::Prune() {
  auto t = clock::Now();
  std::lock_guard l(mu_);
  boost::unordered::erase_if(byIP_, [&](const auto& kv) { return kv.second.lastSeen < t - 10min; });
}

std::string normalizeRequest(std::string_view record) {
  size_t q1 = record.find('"');
  if (q1 == std::string_view::npos) return "-";
  size_t q2 = record.find('"', q1 + 1);
  if (q2 == std::string_view::npos) return "-";
  std::string_view in = record.substr(q1 + 1, q2 - q1 - 1);
  if (in.empty() || in == "<BADREQ>") return "-";
  std::string_view words[2];
  const int n = SplitFields(in, words);
  if (n < 2) return "-";
  std::string_view target = words[1];
  // An absolute URL loses its scheme and host; one without a path becomes "/".
  if (size_t s = target.find("://"); s != std::string_view::npos) {
    size_t p = target.find('/', s + 3);
    target = p == std::string_view::npos ? std::string_view("/") : target.substr(p);
  }
  target = target.substr(0, target.find_first_of("?#"));
  bool cut = false;
  // Steps back from byte 96 while a UTF-8 continuation byte stands there, so no character is
  // split: a three-byte character starting at byte 95 moves the cut to 95.
  if (target.size() > 96) {
    size_t n = 96;
    while (n > 1 && (static_cast<unsigned char>(target[n]) & 0xC0) == 0x80) --n;
    target = target.substr(0, n);
    cut = true;
  }
  // Built in one allocation: a server error costs one label.
  std::string out;
  // Room for the space and the three UTF-8 bytes of the ellipsis.
  out.reserve(words[0].size() + 1 + target.size() + 3);
  out.append(words[0]).append(" ").append(target);
  if (cut) out += "\xE2\x80\xA6";
  return out;
}

// "addr:port [date] fe_http_web/1: SSL handshake failure" yields "addr" and "web". The output is
// written only on success, and its views are valid only as long as the record's text.
bool parseHandshakeLine(std::string_view record, HandshakeLine& out) {
  std::string_view f[6];
  const int n = SplitFields(record, f);
  if (n < 6) return false;
  if (f[3] != "SSL" || f[4] != "handshake" || !f[5].starts_with("failure")) return false;
  std::string_view ip = f[0];
  // Cutting at the last colon removes the port and keeps the colons inside an IPv6 address.
  if (size_t c = ip.rfind(':'); c != std::string_view::npos) ip = ip.substr(0, c);
  std::string_view fe = f[2];
  if (fe.ends_with(':')) fe.remove_suffix(1);
  if (size_t s = fe.rfind('/'); s != std::string_view::npos) fe = fe.substr(0, s);
  for (std::string_view p : {"be_http_", "be_tcp_", "fe_http_", "fe_tcp_"}) {
    if (fe.starts_with(p)) {
      fe.remove_prefix(p.size());
      break;
    }
  }
  out.ip = ip;
  out.frontend = fe;
  return true;
}

}  // namespace dodive::monitor

#include <fmt/format.h>

#include "textfmt/rfc3339.h"
#include "textfmt/textfmt.h"

namespace dodive::monitor {

std::string RFC3339Nano(clock::TimePoint t) {
  return textfmt::FormatRFC3339Nano(t);
}

namespace {
nlohmann::ordered_json labels(const std::vector<LabelCount>& v) {
  if (v.empty()) return nullptr;
  auto a = nlohmann::ordered_json::array();
  for (const auto& l : v) a.push_back({{"label", l.Label}, {"count", l.Count}});
  return a;
}
}  // namespace

// The library turns a list of pairs that each begin with a string into an object, and ordered_json
// keeps the order written here.
nlohmann::ordered_json ToJSON(const BackendErrorStat& s) {
  return {{"backend", s.Backend},       {"total", s.Total},
          {"errors", s.Errors},         {"no_srv", s.NoSrv},
          {"error_rate", s.ErrorRate},  {"top_paths", labels(s.TopPaths)},
          {"top_ips", labels(s.TopIPs)}};
}

nlohmann::ordered_json ToJSON(const HandshakeStat& s) {
  return {{"ip", s.IP},
          {"count", s.Count},
          {"per_minute", s.PerMinute},
          {"total", s.Total},
          {"frontend", s.Frontend},
          {"first_seen", RFC3339Nano(s.FirstSeen)},
          {"last_seen", RFC3339Nano(s.LastSeen)}};
}

}  // namespace dodive::monitor
