// The small rules of the monitoring endpoints and the exposition text.
#include <gtest/gtest.h>

#include "api/monitor/monitor.h"

namespace dodive::api {
namespace {

// Checks pure functions with fixed inputs: age text to seconds, cumulative latency counts to four
// ranges, label escaping, and the rendered metrics text. The rendering test fills one MetricsInput
// step by step and renders after each step, so later output still contains what earlier steps set.
TEST(MonitoringRules, AgeToSeconds) {
  // One number with at most one unit is accepted, and a bare number means seconds. Blanks around
  // it are ignored; empty, compound, non-numeric or overflowing text gives 0.
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {{"42s", 42}, {"3m", 180}, {"2h", 7200}, {"1d", 86400}, {"17", 17},
               {" 5s ", 5}, {"", 0},     {"1h5m", 0},  {"abc", 0},    {"99999999999999999999", 0}};
  for (const auto& c : cases) EXPECT_EQ(ageToSeconds(c.in), c.want) << c.in;
}

TEST(MonitoringRules, LatencyDist) {
  std::vector<int64_t> bounds = {1, 5, 10, 100, 1000, 5000};
  // The counts are cumulative, so ranges are differences: 3 up to 10, then 8-3=5, 10-8=2 and
  // 11-10=1.
  EXPECT_EQ(latencyDist(bounds, {0, 1, 3, 8, 10, 11}), (std::vector<int64_t>{3, 5, 2, 1}));
  EXPECT_EQ(latencyDist(bounds, {}), (std::vector<int64_t>{0, 0, 0, 0}));
  // A bound missing from the table counts 0; negative differences are 0.
  EXPECT_EQ(latencyDist({10, 1000}, {4, 2}), (std::vector<int64_t>{4, 0, 2, 0}));
}

TEST(Exposition, LabelValues) {
  // Backslash, quote and newline are escaped. Each invalid byte becomes its own U+FFFD, so the
  // three-byte surrogate gives three.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\nb", "a\\nb"},
      {"a\tb", "a\tb"},  // the format knows no \t: written as it is
      {"bad\xff", "bad\xEF\xBF\xBD"},
      {"\xC3\xA4rger", "\xC3\xA4rger"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is no UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(promLabelValue(c.in), c.want) << c.in;
}

TEST(Exposition, FamiliesFollowWhatCouldBeRead) {
  MetricsInput in;
  in.version = "v";
  in.commit = "c";
  std::string minimal = renderMetrics(in);
  EXPECT_NE(minimal.find("dodive_build_info{version=\"v\",commit=\"c\"} 1\n"), std::string::npos);
  // Data that was not supplied leaves its family out instead of showing 0.
  EXPECT_EQ(minimal.find("dodive_users_total"), std::string::npos);
  EXPECT_EQ(minimal.find("dodive_haproxy_"), std::string::npos);

  // Set but empty differs from unset: the family's TYPE line still appears.
  in.certs = std::vector<MetricsInput::Cert>{};
  // Bucket counts are already cumulative and are printed as they stand; the backend with no
  // requests is left out entirely.
  in.latency = std::vector<MetricsInput::Latency>{
      {"be_http_a", 3, {0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3}, 1234.5},
      {"be_http_idle", 0, {}, 0}};
  std::string out = renderMetrics(in);
  EXPECT_NE(out.find("# TYPE dodive_certificate_expires_seconds gauge\n"), std::string::npos);
  EXPECT_NE(
      out.find(
          "dodive_haproxy_backend_response_seconds_bucket{backend=\"be_http_a\",le=\"0.001\"} 0\n"),
      std::string::npos);
  EXPECT_NE(out.find("le=\"0.01\"} 1\n"), std::string::npos);
  EXPECT_NE(out.find("le=\"2.5\"} 3\n"), std::string::npos);
  EXPECT_NE(out.find("le=\"120\"} 3\n"), std::string::npos);
  EXPECT_NE(out.find("le=\"+Inf\"} 3\n"), std::string::npos);
  // The sum is divided by 1000 and printed with six decimals: 1234.5 becomes 1.234500.
  EXPECT_NE(
      out.find("dodive_haproxy_backend_response_seconds_sum{backend=\"be_http_a\"} 1.234500\n"),
      std::string::npos);
  EXPECT_EQ(out.find("be_http_idle"), std::string::npos);

  auto snap = std::make_shared<monitor::Snapshot>();
  haproxy::BackendAgg b;
  b.Name = "be_http_x";
  b.Mode = "http";
  // A server in transition counts as not up, so s1 must show 0 and s2 1.
  b.Servers.push_back({.Server = "s1", .Status = "UP 1/3"});
  b.Servers.push_back({.Server = "s2", .Status = "UP", .Cur = 4});
  snap->Backends.push_back(b);
  snap->System.CPU = 0.125;
  in.snapshot = snap;
  out = renderMetrics(in);
  // Matching adjacent lines as one string also fixes their order: up, then sessions, server by
  // server.
  EXPECT_NE(
      out.find(
          "dodive_haproxy_backend_up{backend=\"be_http_x\",server=\"s1\",mode=\"http\"} 0\n"
          "dodive_haproxy_backend_sessions{backend=\"be_http_x\",server=\"s1\",mode=\"http\"} 0\n"
          "dodive_haproxy_backend_up{backend=\"be_http_x\",server=\"s2\",mode=\"http\"} 1\n"),
      std::string::npos)
      << out;
}

}  // namespace
}  // namespace dodive::api
