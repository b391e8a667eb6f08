// The request-log parser, the connection and latency trackers, and the log collector following
// a real file through growth, split writes, over-long lines, truncation and rotation.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "monitor/follow.h"
#include "monitor/log_collector.h"
#include "monitor/logline.h"
#include "monitor/trackers.h"
#include "testutil/testutil.h"

namespace dodive::monitor {
namespace {

using namespace std::chrono_literals;

const std::string kPrefix = "Dec 14 21:00:00 gw haproxy[4242]: ";

TEST(LogLine, RequestLinesAndWhatIsIgnored) {
  auto r = parseLine(kPrefix +
                     "10.0.0.5:517 [14/Dec/2026:21:00:00.123] fe_http_all-443~ be_http_shop/srv1 "
                     "0/0/1/12/13 200 512 - - ---- 1/1/0/0/0 0/0 \"GET /a?b=1 HTTP/1.1\"");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->clientIP, "10.0.0.5");
  EXPECT_EQ(r->displayFrontend, "all-443");
  EXPECT_EQ(r->displayBackend, "shop");
  EXPECT_EQ(r->backend, "be_http_shop");
  EXPECT_EQ(r->server, "srv1");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->timers[3], 12);
  EXPECT_EQ(r->bytesSent, 512);
  EXPECT_EQ(r->request, "GET /a?b=1 HTTP/1.1");

  auto v6 =
      parseLine(kPrefix + "2001:db8::1:517 [x] fe_http_80 fe_http_80/<NOSRV> 0/-1/-1/-1/0 403 0");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->clientIP, "2001:db8::1");
  EXPECT_EQ(v6->displayBackend, "");
  EXPECT_EQ(v6->server, "<NOSRV>");
  EXPECT_EQ(v6->timers[3], -1);

  auto cert =
      parseLine(kPrefix +
                "10.0.0.9:1 [x] fe_httpcert_shop~ be_http_shop/s 0/0/0/5/5 200 777 - - ---- "
                "1/1/0/0/0 0/0 {0A1B2C3D4E5F6071} \"GET / HTTP/1.1\" 300");
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->serial, "0A1B2C3D4E5F6071");
  EXPECT_EQ(cert->bytesReceived, 300);
  EXPECT_EQ(cert->bytesSent, 777);

  auto bad = "10.0.0.5:517 [x] fe_http_all-443 be_http_shop/s 0/0/1/12/13 ";
  const std::string ignored[] = {
      kPrefix + bad + "-1 5",
      kPrefix + bad + "600 5",
      kPrefix + bad + "abc 5",
      kPrefix + "10.0.0.5:517 [x] fe_tcp_25 be_tcp_mail/s 0/0/12 200 5",  // a TCP line
      kPrefix + "10.0.0.5:517 [x] fe be/s 0/0/1/2/3",                     // five fields
      "no tag at all 10.0.0.5:517 [x] fe be/s 0/0/1/2/3 200 1",
      // Another program's text that contains a forged HAProxy line.
      "Dec 14 21:00:00 gw postfix/smtpd[77]: NOQUEUE: reject from haproxy[1]: 203.0.113.7:1 [x] "
      "f be_http_shop/s 0/0/0/1/1 404 0",
      "Dec 14 21:00:00 gw postfix/smtpd: NOQUEUE: reject from haproxy[1]: 203.0.113.7:1 [x] "
      "f be_http_shop/s 0/0/0/1/1 404 0",
      "Dec 14 21:00:00 gw xhaproxy[1]: 203.0.113.7:1 [x] f be_http_shop/s 0/0/0/1/1 404 0",
      "Dec 14 21:00:00 gw haproxy[]: 203.0.113.7:1 [x] f be_http_shop/s 0/0/0/1/1 404 0",
      "Dec 14 21:00:00 gw haproxy[1a]: 203.0.113.7:1 [x] f be_http_shop/s 0/0/0/1/1 404 0",
      "",
      "]:",
      "haproxy[",
  };
  for (const auto& l : ignored) EXPECT_FALSE(parseLine(l)) << l;
  // HAProxy's own tag at the start of the line counts.
  EXPECT_TRUE(parseLine("haproxy[9]: 1.2.3.4:5 [x] f b/s 0/0/0/1/1 200 1"));

  // Bytes that are not UTF-8 become U+FFFD.
  auto u = parseLine(kPrefix +
                     "10.0.0.5:1 [x] fe be_http_\xff/s 0/0/0/1/1 500 0 \"GET /\xfe HTTP/1.1\"");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->backend, "be_http_\xEF\xBF\xBD");
  EXPECT_EQ(u->request, "GET /\xEF\xBF\xBD HTTP/1.1");
}

TEST(LogLine, FieldReaders) {
  EXPECT_EQ(captureField("a {} \"GET\""), "");
  EXPECT_EQ(captureField("a {AB|cd} \"GET\""), "AB");
  EXPECT_EQ(captureField("a \"GET {AB}\""), "");
  EXPECT_EQ(captureField("a {AB"), "");
  EXPECT_EQ(parseTimer("1/2/3/4/5", 4), 5);
  EXPECT_EQ(parseTimer("1/2/-1/4/5", 2), -1);
  EXPECT_EQ(parseTimer("1/2", 3), -1);
  EXPECT_EQ(parseTimer("1/x/3/4/5", 1), -1);
  EXPECT_EQ(trailingBytes("\"GET\" 300 more"), 300);
  EXPECT_EQ(trailingBytes("\"GET\" -3"), 0);
  EXPECT_EQ(trailingBytes("\"GET\""), 0);
  EXPECT_EQ(trailingBytes("no quote 5"), 0);
}

// Whatever the reads' boundaries, the splitter hands on the same lines: complete ones only,
// the one at the limit kept, the one over it dropped up to its newline.
TEST(LineSplitter, SameLinesForEveryReadSize) {
  const std::string atLimit(kMaxLogLine, 'a'), overLimit(kMaxLogLine + 1, 'b');
  const std::string text = "one\n\nsecond line\n" + atLimit + "\n" + overLimit + "\nafter\n" +
                           overLimit + overLimit + "\nlast\nunfinished";
  const std::vector<std::string> want = {"one", "", "second line", atLimit, "after", "last"};
  for (size_t size : {1ul, 2ul, 7ul, 4096ul, 64ul * 1024, text.size()}) {
    LineSplitter split;
    std::vector<std::string> got;
    size_t calls = 0;
    const LineSplitter::Lines collect = [&](std::span<const std::string_view> ls) {
      ++calls;
      got.insert(got.end(), ls.begin(), ls.end());
    };
    for (size_t at = 0; at < text.size(); at += size)
      split.Feed(std::string_view(text).substr(at, size), collect);
    EXPECT_EQ(got, want) << "reads of " << size;
    if (size == text.size()) {
      EXPECT_EQ(calls, 1u);
    }
  }
  // After a reset the unfinished start is gone.
  LineSplitter split;
  std::vector<std::string> got;
  const LineSplitter::Lines collect = [&](std::span<const std::string_view> ls) {
    got.insert(got.end(), ls.begin(), ls.end());
  };
  split.Feed("stale", collect);
  split.Reset();
  split.Feed("fresh\n", collect);
  EXPECT_EQ(got, std::vector<std::string>{"fresh"});
}

TEST(LatencyTracker, PercentilesWindowAndCap) {
  clock::FakeClock fc(clock::FromUTC(2026, 12, 14, 21, 0, 0));
  clock::ScopedClock sc(fc);
  LatencyTracker t;
  for (int i = 0; i < 10; ++i) t.Record("be_http_a", 200, fc.Now(), -1, 0, 1, 12, 13);
  t.Record("be_http_a", 200, fc.Now(), 0, 0, 0, 60001, 0);  // beyond a minute: not counted
  t.Record("be_http_a", 503, fc.Now(), 0, 0, 0, -1, 0);
  auto s = t.Snapshot();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Count, 10u);
  EXPECT_DOUBLE_EQ(s[0].P50, 12.5);
  EXPECT_DOUBLE_EQ(s[0].P95, 14.75);
  EXPECT_DOUBLE_EQ(s[0].P99, 14.95);
  EXPECT_DOUBLE_EQ(s[0].AvgResp, 12);
  EXPECT_DOUBLE_EQ(s[0].AvgRecv, -1);
  EXPECT_DOUBLE_EQ(s[0].AvgWait, 0);
  EXPECT_DOUBLE_EQ(s[0].RPS, 10.0 / 60);
  EXPECT_EQ(s[0].Buckets.back(), 10u);

  fc.Advance(61s);
  EXPECT_TRUE(t.Snapshot().empty());

  for (int i = 0; i < 256; ++i) t.Record("be_" + std::to_string(i), 200, fc.Now(), 0, 0, 0, 1, 1);
  t.Record("be_new", 200, fc.Now(), 0, 0, 0, 1, 1);
  EXPECT_EQ(t.Snapshot().size(), 256u);
  fc.Advance(30s);
  for (int i = 1; i < 256; ++i) t.Record("be_" + std::to_string(i), 200, fc.Now(), 0, 0, 0, 1, 1);
  fc.Advance(31s);  // be_0 idle for 61 s
  t.Record("be_new", 200, fc.Now(), 0, 0, 0, 1, 1);
  bool tracked = false;
  for (const auto& x : t.Snapshot()) tracked |= x.Backend == "be_new";
  EXPECT_TRUE(tracked);
}

TEST(ConnTracker, KeysCapAndOrder) {
  clock::FakeClock fc(clock::FromUTC(2026, 12, 14, 21, 0, 0));
  clock::ScopedClock sc(fc);
  ConnTracker t;
  t.Record("1.1.1.1", "all-443", "shop", "s1", 200, fc.Now());
  t.Record("1.1.1.1", "all-80", "shop", "s2", 404, fc.Now() + 1s);
  t.Record("1.1.1.1", "all-443", "mail", "m", 200, fc.Now());
  t.Record("", "x", "y", "z", 200, fc.Now());
  auto s = t.Snapshot();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].Backend, "shop");
  EXPECT_EQ(s[0].Frontend, "all-80");
  EXPECT_EQ(s[0].Count, 2);
  EXPECT_EQ(s[0].LastStatus, 404);

  for (size_t i = 0; i < ConnTracker::kMaxKeys - 2; ++i)
    t.Record("10.0." + std::to_string(i), "f", "b", "s", 200, fc.Now());
  t.Record("192.0.2.1", "f", "b", "s", 200, fc.Now());
  t.Record("1.1.1.1", "f", "shop", "s", 500, fc.Now() + 2s);  // a known key still updates
  s = t.Snapshot();
  EXPECT_EQ(s.size(), ConnTracker::kMaxKeys);
  EXPECT_EQ(s[0].LastStatus, 500);
  for (const auto& c : s) EXPECT_NE(c.IP, "192.0.2.1");
}

// At the cap a new key is refused only while nothing is stale: once the oldest entry has gone
// stale it makes room, also a fraction of a second after a refusal looked.
TEST(TrackerCaps, NewKeyTakenOnceTheOldestWentStale) {
  clock::FakeClock fc(clock::FromUTC(2026, 12, 14, 21, 0, 0));
  clock::ScopedClock sc(fc);
  const auto t0 = fc.Now();
  const auto full = t0 + 299600ms, later = t0 + 300100ms;
  ConnTracker conns;  // five minutes
  conns.Record("10.9.9.9", "f", "b", "s", 200, t0);
  for (size_t i = 1; i < ConnTracker::kMaxKeys; ++i)
    conns.Record("10.0." + std::to_string(i), "f", "b", "s", 200, full);
  LatencyTracker latency;  // one minute
  latency.Record("be_old", 200, t0 + 240s, -1, 0, 1, 5, 6);
  for (size_t i = 1; i < LatencyTracker::kMaxBackends; ++i)
    latency.Record("be_" + std::to_string(i), 200, full, -1, 0, 1, 5, 6);
  auto conn = [&](const std::string& ip) {
    auto s = conns.Snapshot();
    return std::any_of(s.begin(), s.end(), [&](const ConnInfo& c) { return c.IP == ip; });
  };
  auto backend = [&](const std::string& b) {
    auto s = latency.Snapshot();
    return std::any_of(s.begin(), s.end(), [&](const LatencyStat& x) { return x.Backend == b; });
  };
  // Full, and nothing stale yet: refused.
  fc.Set(full);
  conns.Record("192.0.2.1", "f", "b", "s", 200, full);
  latency.Record("be_new", 200, full, -1, 0, 1, 5, 6);
  EXPECT_FALSE(conn("192.0.2.1"));
  EXPECT_FALSE(backend("be_new"));
  // Half a second on, the oldest entry of each has gone stale: the new key takes its place.
  fc.Set(later);
  conns.Record("192.0.2.1", "f", "b", "s", 200, later);
  latency.Record("be_new", 200, later, -1, 0, 1, 5, 6);
  EXPECT_TRUE(conn("192.0.2.1"));
  EXPECT_FALSE(conn("10.9.9.9"));
  EXPECT_EQ(conns.Snapshot().size(), ConnTracker::kMaxKeys);
  EXPECT_TRUE(backend("be_new"));
  EXPECT_FALSE(backend("be_old"));
  EXPECT_EQ(latency.Snapshot().size(), LatencyTracker::kMaxBackends);
}

// An entry keeps its texts beside its counters when they fit and apart when they do not; a
// later line may move them either way.
TEST(ConnTracker, TextsOfEveryLengthSurviveChanges) {
  clock::FakeClock fc(clock::FromUTC(2026, 12, 14, 21, 0, 0));
  clock::ScopedClock sc(fc);
  const std::string v6 = "2001:0db8:85a3:0000:0000:8a2e:0370:7334";
  const std::string longName(300, 'n');
  struct Line {
    std::string frontend, server;
  };
  const Line lines[] = {
      {"all-443", "s1"}, {longName, "s2"}, {"all-80", longName}, {"", ""}, {"all-443", "s1"}};
  ConnTracker t;
  int n = 0;
  for (const Line& l : lines) {
    t.Record(v6, l.frontend, "shop-" + longName, l.server, 200 + n, fc.Now() + n * 1s);
    t.Record("1.1.1.1", l.frontend, "", l.server, 300 + n, fc.Now() + n * 1s);
    ++n;
    auto s = t.Snapshot();
    ASSERT_EQ(s.size(), 2u);
    for (const auto& c : s) {
      SCOPED_TRACE(c.IP);
      EXPECT_EQ(c.Frontend, l.frontend);
      EXPECT_EQ(c.Server, l.server);
      EXPECT_EQ(c.Count, n);
    }
    EXPECT_TRUE((s[0].IP == v6 && s[0].Backend == "shop-" + longName) ||
                (s[1].IP == v6 && s[1].Backend == "shop-" + longName));
    EXPECT_TRUE((s[0].IP == "1.1.1.1" && s[0].Backend.empty()) ||
                (s[1].IP == "1.1.1.1" && s[1].Backend.empty()));
  }
}

void appendTo(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}

std::string line(const std::string& ip, int status = 200) {
  return kPrefix + ip + ":1 [x] fe_http_80 be_http_shop/s 0/0/0/3/3 " + std::to_string(status) +
         " 10 - - ---- 1/1/0/0/0 0/0 \"GET / HTTP/1.1\"\n";
}

// Waits (bounded) until the tracker holds `ip`.
bool seen(ConnTracker& t, const std::string& ip) {
  for (int i = 0; i < 1500; ++i) {
    for (const auto& c : t.Snapshot())
      if (c.IP == ip) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Appends a line of `ip` again and again until the tracker holds it (the collector starts at
// the end of a file it opens, so a line written before it looked is not read).
bool appendUntilSeen(ConnTracker& t, const std::string& path, const std::string& ip) {
  for (int i = 0; i < 1000; ++i) {
    appendTo(path, line(ip));
    std::this_thread::sleep_for(30ms);
    for (const auto& c : t.Snapshot())
      if (c.IP == ip) return true;
  }
  return false;
}

TEST(LogCollector, FollowsGrowthTruncationAndRotation) {
  testutil::TempDir tmp;
  std::string path = tmp / "haproxy.log";
  testutil::WriteFile(path, line("192.0.2.99"));  // written before the start: never read
  ConnTracker conns;
  LatencyTracker lat;
  LogCollector::Options o;
  o.candidates = {tmp / "missing.log", path};
  o.readTick = 20ms;
  o.rotateTick = 50ms;
  o.idleWait = 50ms;
  o.pause = 20ms;
  LogCollector c(&conns, &lat, o);
  c.Start();
  ASSERT_TRUE(appendUntilSeen(conns, path, "192.0.2.1"));
  // A line in two writes is parsed once, whole.
  std::string l2 = line("192.0.2.2");
  appendTo(path, l2.substr(0, 20));
  std::this_thread::sleep_for(60ms);
  appendTo(path, l2.substr(20));
  ASSERT_TRUE(seen(conns, "192.0.2.2"));
  // An over-long line is dropped up to its newline; the next one counts.
  appendTo(path,
           std::string(LogCollector::kMaxLine + 10, 'x') + line("192.0.2.66") + line("192.0.2.3"));
  ASSERT_TRUE(seen(conns, "192.0.2.3"));
  // Truncated in place: read again from the start.
  ::truncate(path.c_str(), 0);
  std::this_thread::sleep_for(150ms);
  appendTo(path, line("192.0.2.4"));
  ASSERT_TRUE(seen(conns, "192.0.2.4"));
  // Rotated by rename: the old file is read to its end, the new one is followed.
  appendTo(path, line("192.0.2.5"));
  std::filesystem::rename(path, tmp / "haproxy.log.1");
  EXPECT_TRUE(seen(conns, "192.0.2.5"));
  testutil::WriteFile(path, "");
  ASSERT_TRUE(appendUntilSeen(conns, path, "192.0.2.7"));
  c.Stop();
  safe::WaitAll(30s);
  for (const auto& x : conns.Snapshot()) {
    EXPECT_NE(x.IP, "192.0.2.99");
    EXPECT_NE(x.IP, "192.0.2.66");
  }
  auto l = lat.Snapshot();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].Backend, "be_http_shop");
}

}  // namespace
}  // namespace dodive::monitor
