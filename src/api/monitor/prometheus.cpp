// GET /metrics: the system's figures in the Prometheus text format 0.0.4, built in one buffer
// from the store, the newest metrics snapshot and the latency figures; nothing is asked of
// HAProxy during a scrape.
#include <malloc.h>

#include <cmath>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "api/middleware.h"
#include "api/monitor/monitor.h"
#include "api/server.h"
#include "monitor/collector.h"
#include "monitor/geo_trackers.h"
#include "monitor/trackers.h"
#include "store/bans.h"
#include "store/blocklist.h"
#include "store/certificates.h"
#include "store/proxy_hosts.h"
#include "store/settings.h"
#include "store/users.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

// Appends one sample line, for example name x with label mode=tcp and value 3 becomes
// x{mode="tcp"} 3. With no labels the braces are left out. Only label values are escaped; the
// metric name, the label keys and the value are appended as they are, so callers must pass text
// that is already valid there.
void sample(std::string& out, std::string_view name,
            std::initializer_list<std::pair<std::string_view, std::string_view>> labels,
            std::string_view value) {
  out.append(name);
  if (labels.size() > 0) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : labels) {
      if (!first) out.push_back(',');
      first = false;
      out.append(k);
      out.append("=\"");
      out.append(promLabelValue(v));
      out.push_back('"');
    }
    out.push_back('}');
  }
  out.push_back(' ');
  out.append(value);
  out.push_back('\n');
}

std::string i64(int64_t v) {
  return std::to_string(v);
}
// The inner braces take the number of decimals, so fixed(1.5, 2) gives "1.50". This fmt format
// ignores the locale, which keeps the decimal sign a dot, as the metrics format demands.
std::string fixed(double v, int decimals) {
  return fmt::format("{:.{}f}", v, decimals);
}

// Writes the two lines that introduce a metric family and has to run before the family's first
// sample. The help text is not escaped, so it must hold no line break or backslash.
void head(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// The latency bounds in milliseconds and their "le" texts.
constexpr int64_t kBoundsMs[] = {1,   2,   3,    5,    7,    10,    15,    25,    50,    100,
                                 250, 500, 1000, 2500, 5000, 10000, 30000, 60000, 120000};

std::string leText(int64_t ms) {
  // The shortest decimal that reads back exactly: ms / 1000 with trailing zeros dropped.
  std::string s = fmt::format("{}.{:03d}", ms / 1000, ms % 1000);
  while (s.back() == '0') s.pop_back();
  // The zeros are stripped only as far as the dot, which protects those of the whole part: 250
  // goes from "0.250" to "0.25", while 10000 goes from "10.000" to "10." and here to "10".
  if (s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

// Escapes a label value character by character, so that a name from the store or from HAProxy can
// neither end the quoted text early nor break the line: a"b becomes a\"b.
std::string promLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size();) {
    size_t n = textfmt::ValidRuneLen(v, i);
    if (n == 0) {
      // A byte that is no valid UTF-8 is replaced by U+FFFD. Only this one byte is skipped, so a
      // valid character directly after it is still read correctly.
      out.append("\xEF\xBF\xBD");
      ++i;
      continue;
    }
    char c = v[i];
    if (n == 1 && c == '\\') {
      out.append("\\\\");
    } else if (n == 1 && c == '"') {
      out.append("\\\"");
    } else if (n == 1 && c == '\n') {
      out.append("\\n");
    } else {
      // Copies the whole character, which may be several bytes long; i then moves on by the same
      // length and stays on a character boundary.
      out.append(v.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Formats only what the input holds and fetches nothing itself. An unset optional leaves out its
// whole family, header included, so a figure that could not be read is missing from the answer and
// is not mistaken for a real 0.
std::string renderMetrics(const MetricsInput& in) {
  std::string out;
  // A size estimate that spares reallocations, not a limit: 10 backends reserve 4096 + 4000 = 8096
  // bytes, and the string grows past that if needed.
  out.reserve(4096 + (in.snapshot ? in.snapshot->Backends.size() * 400 : 0));

  head(out, "dodive_build_info", "Build metadata (always 1).", "gauge");
  sample(out, "dodive_build_info", {{"version", in.version}, {"commit", in.commit}}, "1");
  head(out, "dodive_uptime_seconds", "Seconds since the dodi-ve process started.", "gauge");
  sample(out, "dodive_uptime_seconds", {}, fixed(in.uptimeSeconds, 2));
  head(out, "dodive_process_heap_bytes", "Bytes of heap memory the process has allocated.",
       "gauge");
  sample(out, "dodive_process_heap_bytes", {}, i64(in.heapBytes));
  head(out, "dodive_process_threads", "Number of threads the process runs.", "gauge");
  // handleMetrics counts 0 threads when the task directory cannot be read. At least the thread
  // rendering this text exists, so the figure never falls below 1.
  sample(out, "dodive_process_threads", {}, i64(std::max<int64_t>(1, in.threads)));

  if (in.users) {
    head(out, "dodive_users_total", "Total user accounts.", "gauge");
    sample(out, "dodive_users_total", {}, i64(*in.users));
  }
  if (in.hosts) {
    head(out, "dodive_proxy_hosts", "Total proxy hosts (active flag).", "gauge");
    sample(out, "dodive_proxy_hosts", {{"active", "true"}}, i64(in.hosts->active));
    sample(out, "dodive_proxy_hosts", {{"active", "false"}}, i64(in.hosts->inactive));
  }
  if (in.certs) {
    head(out, "dodive_certificates", "Total certificates by type and status.", "gauge");
    // Certificates are counted per pair of type and status before anything is written, because a
    // label set may appear only once per metric. The map also keeps the samples in the same order
    // from scrape to scrape.
    std::map<std::pair<std::string, std::string>, int64_t> pairs;
    for (const auto& c : *in.certs) ++pairs[{c.type, c.status}];
    for (const auto& [k, n] : pairs)
      sample(out, "dodive_certificates", {{"type", k.first}, {"status", k.second}}, i64(n));
    head(out, "dodive_certificate_expires_seconds",
         "Seconds until each cert expires (negative = expired).", "gauge");
    for (const auto& c : *in.certs) {
      // A certificate without a known expiry gets no sample here, though it was counted in the
      // family above.
      if (!c.expiresInSeconds) continue;
      sample(out, "dodive_certificate_expires_seconds", {{"domain", c.domain}, {"type", c.type}},
             i64(*c.expiresInSeconds));
    }
  }
  if (in.bansActive) {
    head(out, "dodive_bans_active", "Currently-active banned IPs.", "gauge");
    sample(out, "dodive_bans_active", {}, i64(*in.bansActive));
  }
  if (in.banDetector) {
    head(out, "dodive_ban_detector_enabled", "Fail2ban auto-ban detector enabled (1/0).", "gauge");
    // The surrounding test asks whether the setting could be read, this one what it says: a
    // disabled detector reports 0, an unreadable setting reports nothing.
    sample(out, "dodive_ban_detector_enabled", {}, *in.banDetector ? "1" : "0");
  }
  if (in.geoBlocking) {
    head(out, "dodive_geo_blocking_enabled", "Geo-blocking edge enforcement enabled (1/0).",
         "gauge");
    sample(out, "dodive_geo_blocking_enabled", {}, *in.geoBlocking ? "1" : "0");
  }
  if (in.blockedCountries) {
    head(out, "dodive_geo_blocked_countries", "Number of blocked countries.", "gauge");
    sample(out, "dodive_geo_blocked_countries", {}, i64(*in.blockedCountries));
  }
  if (in.geoAllocations) {
    head(out, "dodive_geo_dataset_allocations", "Loaded GeoIP CIDR allocations.", "gauge");
    sample(out, "dodive_geo_dataset_allocations", {}, i64(*in.geoAllocations));
  }

  // The HAProxy figures and the host's CPU, RAM and disk all come from the same snapshot, so
  // without one they are all left out together.
  if (const auto& s = in.snapshot) {
    head(out, "dodive_haproxy_connections", "Live connection counter from HAProxy stats.", "gauge");
    sample(out, "dodive_haproxy_connections", {}, i64(s->Stats.Connections));
    head(out, "dodive_haproxy_requests_per_second", "Live request rate from HAProxy stats.",
         "gauge");
    sample(out, "dodive_haproxy_requests_per_second", {}, i64(s->Stats.RequestsPerSec));
    head(out, "dodive_haproxy_bytes_in_total", "Cumulative bytes received.", "counter");
    sample(out, "dodive_haproxy_bytes_in_total", {}, i64(s->Stats.BytesIn));
    head(out, "dodive_haproxy_bytes_out_total", "Cumulative bytes sent.", "counter");
    sample(out, "dodive_haproxy_bytes_out_total", {}, i64(s->Stats.BytesOut));

    head(out, "dodive_haproxy_frontend_connections", "Per-frontend live connection count.",
         "gauge");
    head(out, "dodive_haproxy_frontend_bytes_in_total", "Per-frontend cumulative bytes in.",
         "counter");
    head(out, "dodive_haproxy_frontend_bytes_out_total", "Per-frontend cumulative bytes out.",
         "counter");
    for (const auto& f : s->Frontends) {
      sample(out, "dodive_haproxy_frontend_connections", {{"frontend", f.Name}, {"mode", f.Mode}},
             i64(f.Connections));
      sample(out, "dodive_haproxy_frontend_bytes_in_total",
             {{"frontend", f.Name}, {"mode", f.Mode}}, i64(f.BytesIn));
      sample(out, "dodive_haproxy_frontend_bytes_out_total",
             {{"frontend", f.Name}, {"mode", f.Mode}}, i64(f.BytesOut));
    }
    head(out, "dodive_haproxy_backend_up", "Per-backend-server status. 1=UP, 0=other.", "gauge");
    head(out, "dodive_haproxy_backend_sessions", "Live sessions per backend server.", "gauge");
    for (const auto& b : s->Backends) {
      for (const auto& sv : b.Servers) {
        // The comparison is exact, so any status text other than "UP" counts as 0.
        sample(out, "dodive_haproxy_backend_up",
               {{"backend", b.Name}, {"server", sv.Server}, {"mode", b.Mode}},
               sv.Status == "UP" ? "1" : "0");
        sample(out, "dodive_haproxy_backend_sessions",
               {{"backend", b.Name}, {"server", sv.Server}, {"mode", b.Mode}}, i64(sv.Cur));
      }
    }
    head(out, "dodive_system_cpu_percent", "Host CPU usage percent (instant).", "gauge");
    sample(out, "dodive_system_cpu_percent", {}, fixed(s->System.CPU, 2));
    head(out, "dodive_system_ram_percent", "Host RAM usage percent.", "gauge");
    sample(out, "dodive_system_ram_percent", {}, fixed(s->System.RAM, 2));
    head(out, "dodive_system_disk_percent", "Root filesystem usage percent.", "gauge");
    sample(out, "dodive_system_disk_percent", {}, fixed(s->System.Disk, 2));
  }

  if (in.latency) {
    const char* name = "dodive_haproxy_backend_response_seconds";
    head(out, name, "Per-backend server response time (Tr) over the rolling window.", "histogram");
    for (const auto& l : *in.latency) {
      // A backend without measurements gets no series at all, not a histogram full of zeros.
      if (l.count <= 0) continue;
      for (size_t i = 0; i < std::size(kBoundsMs); ++i) {
        // The values are written as given and not added up here, so the input must already hold
        // running totals. Bounds past the end of the list take the total count: with 3 entries,
        // the fourth bound and all later ones report l.count.
        int64_t v = i < l.cumulative.size() ? l.cumulative[i] : l.count;
        sample(out, "dodive_haproxy_backend_response_seconds_bucket",
               {{"backend", l.backend}, {"le", leText(kBoundsMs[i])}}, i64(v));
      }
      // The format requires the +Inf bucket to equal the _count sample, so both are taken from
      // l.count.
      sample(out, "dodive_haproxy_backend_response_seconds_bucket",
             {{"backend", l.backend}, {"le", "+Inf"}}, i64(l.count));
      // The sum is kept in milliseconds but the metric is in seconds: 1234.5 ms is written as
      // 1.234500.
      sample(out, "dodive_haproxy_backend_response_seconds_sum", {{"backend", l.backend}},
             fixed(l.sumMs / 1000.0, 6));
      sample(out, "dodive_haproxy_backend_response_seconds_count", {{"backend", l.backend}},
             i64(l.count));
    }
  }
  return out;
}

// Checks access before any figure is gathered, then fills the input source by source. A source
// that is absent or fails leaves its field unset, and the scrape still succeeds with the rest.
void handleMetrics(Server& s, Request& r, Response& w) {
  if (!s.metricsAllowed(r)) {
    w.Error(403, "Forbidden");
    return;
  }
  MetricsInput in;
  in.version = s.build.Version;
  in.commit = s.build.Commit;
  in.uptimeSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - s.startedAt).count();
  // glibc counts blocks in its arenas (uordblks) apart from large blocks mapped directly (hblkhd),
  // so only the sum covers both.
  struct mallinfo2 mi = ::mallinfo2();
  in.heapBytes = static_cast<int64_t>(mi.uordblks + mi.hblkhd);
  {
    std::error_code ec;
    int64_t n = 0;
    // Linux lists one entry per thread in this directory. The error_code overloads keep a failed
    // open or step from throwing; the loop just ends with the count reached so far.
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    in.threads = n;
  }
  if (s.geoTracker && s.geoTracker->Geo()) in.geoAllocations = s.geoTracker->Geo()->Count();
  if (s.db) {
    store::DB& db = *s.db;
    if (auto n = store::CountUsers(db)) in.users = *n;
    if (auto hosts = store::ListProxyHosts(db)) {
      MetricsInput::Hosts h;
      // The conditional picks one of the two counters itself, not a copy, and the increment then
      // applies to that counter.
      for (const auto& x : *hosts) (x.IsActive ? h.active : h.inactive)++;
      in.hosts = h;
    }
    if (auto certs = store::ListCertificates(db)) {
      // One reading of the clock serves all certificates, so their remaining times can be compared
      // within a scrape.
      auto now = clock::Now();
      std::vector<MetricsInput::Cert> list;
      for (const auto& c : *certs) {
        MetricsInput::Cert e{c.Domain, c.Type, c.Status, std::nullopt};
        // The cast cuts towards zero: a certificate that expired 1.5 seconds ago gives -1, one
        // that expired half a second ago gives 0.
        if (c.ExpiresAt)
          e.expiresInSeconds =
              std::chrono::duration_cast<std::chrono::seconds>(*c.ExpiresAt - now).count();
        list.push_back(std::move(e));
      }
      in.certs = std::move(list);
    }
    if (auto bans = store::ListActiveBans(db)) in.bansActive = static_cast<int64_t>(bans->size());
    if (auto b = store::GetBanSettings(db)) in.banDetector = b->Enabled;
    if (auto g = store::GetGeoSettings(db)) in.geoBlocking = g->Enabled;
    if (auto c = store::ListBlockedCountries(db))
      in.blockedCountries = static_cast<int64_t>(c->size());
  }
  if (s.collector) in.snapshot = s.collector->Latest();
  if (s.latencyTracker) {
    std::vector<MetricsInput::Latency> lat;
    for (const auto& st : s.latencyTracker->Snapshot()) {
      MetricsInput::Latency l;
      l.backend = st.Backend;
      l.count = static_cast<int64_t>(st.Count);
      // Leaves out the last bucket, since renderMetrics writes +Inf from the count: 20 buckets
      // become 19 entries, one for each bound in kBoundsMs. Writing i + 1 < size rather than i <
      // size - 1 avoids the unsigned wrap-around on an empty list.
      for (size_t i = 0; i + 1 < st.Buckets.size(); ++i)
        l.cumulative.push_back(static_cast<int64_t>(st.Buckets[i]));
      l.sumMs = st.SumMs;
      lat.push_back(std::move(l));
    }
    // The field is set even when the list is empty, so a tracker without data still yields the
    // histogram's header lines.
    in.latency = std::move(lat);
  }
  w.headers.Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.Write(renderMetrics(in));
}

}  // namespace dodive::api
