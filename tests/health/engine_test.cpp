// The health engine's judgement: thresholds, wording, first-seen times, journal sizes and the
// top talkers, over small hand-made inputs.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "health/engine.h"
#include "testutil/testutil.h"

namespace dodive::health {
namespace {

using namespace std::chrono_literals;
using monitor::BackendErrorStat;
using monitor::HandshakeStat;
using monitor::LabelCount;

clock::TimePoint T0() {
  return clock::FromUTC(2026, 12, 14, 12, 0, 0);
}

BackendErrorStat Err(std::string name, uint64_t total, uint64_t errors,
                     std::vector<LabelCount> ips = {}, std::vector<LabelCount> paths = {}) {
  BackendErrorStat b;
  b.Backend = std::move(name);
  b.Total = total;
  b.Errors = errors;
  b.ErrorRate = total ? static_cast<double>(errors) / static_cast<double>(total) : 0;
  b.TopIPs = std::move(ips);
  b.TopPaths = std::move(paths);
  return b;
}

struct Fixture {
  testutil::TempDir tmp;
  std::vector<BackendErrorStat> errors;
  std::vector<HandshakeStat> handshakes;
  monitor::SnapshotPtr snap;
  Result<std::map<std::string, clock::TimePoint>> history =
      std::map<std::string, clock::TimePoint>{};
  Sources src() {
    Sources s;
    s.Errors = [this](clock::TimePoint) { return errors; };
    s.Handshakes = [this](clock::TimePoint) { return handshakes; };
    s.Snapshot = [this] { return snap; };
    s.LastHealthy = [this](clock::TimePoint) { return history; };
    s.JournalDir = tmp / "no-journal";
    s.JournalSocket = tmp / "no-journald";
    s.HAProxyLog = tmp / "haproxy.log";
    s.HAProxyLogFiles = {tmp / "haproxy.log", tmp / "haproxy/haproxy.log"};
    s.SystemdRunDir = tmp / "run/systemd/system";
    s.ContainerMarker = tmp / ".dockerenv";
    return s;
  }
};

TEST(HealthEngine, NoFindingsAndFallback) {
  Fixture fx;
  Engine e(fx.src(), DefaultConfig());
  auto before = ToJSON(*e.Latest());
  EXPECT_EQ(before["overall"], "ok");
  EXPECT_TRUE(before["counts"].empty());
  EXPECT_TRUE(before["findings"].is_null());
  EXPECT_TRUE(before["talkers"].is_null());
  auto j = ToJSON(*e.EvaluateNow(T0()));
  EXPECT_EQ(j["overall"], "ok");
  EXPECT_EQ(j["counts"].dump(), R"({"critical":0,"warning":0,"info":0})");
  EXPECT_TRUE(j["findings"].is_null());
  EXPECT_EQ(j["talkers"].dump(), "[]");
  EXPECT_FALSE(j.contains("errors"));
  e.Stop();
  e.Stop();
  EXPECT_EQ(ToJSON(*LatestOf(nullptr))["overall"], "ok");
}

TEST(HealthEngine, BackendErrorThresholdsAreInclusive) {
  struct Case {
    uint64_t total, errors;
    std::string want;  // "" = no finding
  } cases[] = {
      {500, 15, "warning"},      // exactly 3 %
      {14, 14, ""},              // 100 % but fewer than 15 errors
      {30000, 300, "critical"},  // 1 % but 300 errors
      {133, 20, "critical"},     // 15.04 %
      {1000, 20, ""},            // 2 %
  };
  for (const auto& c : cases) {
    Fixture fx;
    fx.errors = {Err("be_http_shop", c.total, c.errors)};
    Engine e(fx.src(), DefaultConfig());
    auto r = e.EvaluateNow(T0());
    if (c.want.empty()) {
      EXPECT_TRUE(r->Findings.empty()) << c.errors << "/" << c.total;
    } else {
      ASSERT_EQ(r->Findings.size(), 1u) << c.errors << "/" << c.total;
      EXPECT_EQ(r->Findings[0].Sev, c.want) << c.errors << "/" << c.total;
    }
  }
  // Exactly 15 %: critical.
  Fixture fx;
  fx.errors = {Err("be_http_shop", 100, 15)};
  EXPECT_EQ(Engine(fx.src(), DefaultConfig()).EvaluateNow(T0())->Findings[0].Sev, "critical");
}

TEST(HealthEngine, BackendErrorFindingWordingAndEvidence) {
  Fixture fx;
  fx.errors = {Err("be_http_shop", 20, 20, {{"10.0.0.1", 15}, {"(weitere)", 5}},
                   {{"GET /fail/</script><svg/onload=alert(1)>", 20}}),
               Err("be_tcp_mail", 400, 17, {{"10.0.0.1", 17}})};
  Engine e(fx.src(), DefaultConfig());
  auto r = e.EvaluateNow(T0());
  ASSERT_EQ(r->Findings.size(), 2u);
  const auto& f = r->Findings[0];
  EXPECT_EQ(f.Key, "backend_errors:be_http_shop");
  EXPECT_EQ(f.Sev, "critical");
  EXPECT_EQ(f.Title, "Backend antwortet mit Fehlern: shop");
  EXPECT_EQ(f.Summary,
            "shop beantwortet 100,0 % der Anfragen mit einem Serverfehler (20 von 20 in den "
            "letzten fünf Minuten).");
  ASSERT_EQ(f.Evidence.size(), 3u);
  EXPECT_EQ(f.Evidence[0].Value, "20 ×");
  EXPECT_EQ(f.Evidence[0].Note, "Aufruf");
  EXPECT_EQ(f.Evidence[1].Note, "Quelle · 75 % der Fehler");
  EXPECT_EQ(f.Evidence[2].Note, "Quelle");
  EXPECT_EQ(f.SinceText, "gerade eben");
  const auto& m = r->Findings[1];
  EXPECT_EQ(m.Key, "backend_errors:be_tcp_mail");
  EXPECT_EQ(m.Title, "Backend antwortet mit Fehlern: mail");
  EXPECT_EQ(m.Sev, "warning");
  EXPECT_TRUE(m.Summary.starts_with("mail beantwortet 4,2")) << m.Summary;
  // One talker from two backends, the first backend as note; "(weitere)" never a talker.
  ASSERT_EQ(r->Talkers->size(), 1u);
  EXPECT_EQ((*r->Talkers)[0].IP, "10.0.0.1");
  EXPECT_EQ((*r->Talkers)[0].Errors, 32u);
  EXPECT_EQ((*r->Talkers)[0].Note, "be_http_shop");
  EXPECT_EQ(r->Overall, "critical");
  EXPECT_EQ(r->Counts.at("warning"), 1);
}

TEST(HealthEngine, HandshakesAndTenTalkers) {
  Fixture fx;
  HandshakeStat h;
  h.IP = "127.0.0.1";
  h.Count = 300;
  h.PerMinute = 60;
  h.Total = 310;
  h.Frontend = "all-443";
  h.LastSeen = T0();
  fx.handshakes.push_back(h);
  for (int i = 0; i < 11; ++i) {
    HandshakeStat x;
    x.IP = "10.9.0." + std::to_string(i);
    x.Count = 5;
    x.PerMinute = 1;
    fx.handshakes.push_back(x);
  }
  Engine e(fx.src(), DefaultConfig());
  auto r = e.EvaluateNow(T0());
  ASSERT_EQ(r->Findings.size(), 1u);
  EXPECT_EQ(r->Findings[0].Key, "tls_handshake:127.0.0.1");
  EXPECT_EQ(r->Findings[0].Sev, "warning");
  EXPECT_EQ(r->Findings[0].Summary,
            "127.0.0.1 bricht 60 TLS-Verbindungen pro Minute ab (300 in fünf Minuten, 310 seit "
            "dem Start dieses Dienstes).");
  ASSERT_EQ(r->Findings[0].Evidence.size(), 2u);
  EXPECT_EQ(r->Findings[0].Evidence[0].Value, "all-443");
  EXPECT_EQ(r->Talkers->size(), 10u);
  EXPECT_EQ((*r->Talkers)[0].IP, "127.0.0.1");
  EXPECT_EQ((*r->Talkers)[1].IP, "10.9.0.0");  // equal sums by address
}

TEST(HealthEngine, DeadBackendsByHistory) {
  auto snapWith = [](std::vector<std::string> statuses) {
    auto s = std::make_shared<monitor::Snapshot>();
    haproxy::BackendAgg b;
    b.Name = "be_http_shop";
    b.DisplayName = "shop";
    for (size_t i = 0; i < statuses.size(); ++i)
      b.Servers.push_back({.Server = "app" + std::to_string(i + 1),
                           .Status = statuses[i],
                           .Address = "127.0.0.1:9"});
    s->Backends.push_back(b);
    haproxy::BackendAgg empty;
    empty.Name = "be_http_none";
    s->Backends.push_back(empty);
    s->Info.Pid = 4242;  // HAProxy answered
    return s;
  };
  struct Case {
    std::optional<clock::Duration> lastHealthy;  // nullopt: no entry in the history
    std::string sev, summaryEnd;
  } cases[] = {
      {10min, "", ""},
      {31min, "warning", ", seit 31 Minuten)."},
      {25h, "critical", ", seit 25 Stunden)."},
      {72h, "critical", ", seit 3 Tagen)."},
      {std::nullopt, "critical", ", seit mindestens 7 Tagen)."},
  };
  for (const auto& c : cases) {
    Fixture fx;
    fx.snap = snapWith({"DOWN", "MAINT"});
    std::map<std::string, clock::TimePoint> h;
    if (c.lastHealthy) h["be_http_shop"] = T0() - *c.lastHealthy;
    fx.history = h;
    Engine e(fx.src(), DefaultConfig());
    auto r = e.EvaluateNow(T0());
    if (c.sev.empty()) {
      EXPECT_TRUE(r->Findings.empty());
      continue;
    }
    ASSERT_EQ(r->Findings.size(), 1u);
    const auto& f = r->Findings[0];
    EXPECT_EQ(f.Sev, c.sev);
    EXPECT_EQ(f.Title, "Kein erreichbarer Server: shop");
    EXPECT_TRUE(f.Summary.ends_with(c.summaryEnd)) << f.Summary;
    EXPECT_TRUE(
        f.Summary.starts_with("shop hat keinen erreichbaren Server (2 konfiguriert, 0 "
                              "erreichbar"))
        << f.Summary;
    ASSERT_EQ(f.Evidence.size(), 2u);
    EXPECT_EQ(f.Evidence[0].Note, "127.0.0.1:9");
  }
  // "UP 1/3" is reachable; servers in maintenance or drain take no request, on purpose or not:
  // a backend with no other server serves nobody.
  for (auto [statuses, dead] : std::vector<std::pair<std::vector<std::string>, bool>>{
           {{"DOWN", "UP 1/3"}, false},
           {{"UP", "MAINT"}, false},
           {{"MAINT", "DRAIN"}, true},
           {{"MAINT (via be_http_web/app1)"}, true},
           {{"DOWN", "DRAIN"}, true},
           {{"MAINT (resolution)"}, true}}) {
    Fixture fx;
    fx.snap = snapWith(statuses);
    fx.history = std::map<std::string, clock::TimePoint>{{"be_http_shop", T0() - 72h}};
    EXPECT_EQ(Engine(fx.src(), DefaultConfig()).EvaluateNow(T0())->Findings.size(), dead ? 1u : 0u)
        << statuses[0];
  }
  // History unreadable: a warning at once, "gerade eben", and the report's error text.
  Fixture bad;
  bad.snap = snapWith({"no check"});
  bad.history = std::unexpected(Error{"database is locked"});
  auto r = Engine(bad.src(), DefaultConfig()).EvaluateNow(T0());
  ASSERT_EQ(r->Findings.size(), 1u);
  EXPECT_EQ(r->Findings[0].Sev, "warning");
  EXPECT_EQ(r->Findings[0].SinceText, "gerade eben");
  EXPECT_EQ(r->Errors,
            std::vector<std::string>{"Verlauf der Backends nicht lesbar: database is locked"});
  EXPECT_EQ(ToJSON(*r)["errors"][0], "Verlauf der Backends nicht lesbar: database is locked");
}

TEST(HealthEngine, FirstSeenTimesLiveAsLongAsTheFinding) {
  Fixture fx;
  fx.errors = {Err("be_http_shop", 20, 20)};
  Engine e(fx.src(), DefaultConfig());
  e.EvaluateNow(T0());
  auto r = e.EvaluateNow(T0() + 3min);
  EXPECT_EQ(r->Findings[0].SinceText, "seit 3 Minuten");
  fx.errors.clear();
  e.EvaluateNow(T0() + 4min);
  fx.errors = {Err("be_http_shop", 20, 20)};
  EXPECT_EQ(e.EvaluateNow(T0() + 5min)->Findings[0].SinceText, "gerade eben");
}

// While the newest sample has no answer of HAProxy (neither process number nor version) the
// report leads with a critical finding; before the first sample, and once HAProxy answers
// again, there is none.
TEST(HealthEngine, HAProxyNotRunning) {
  Fixture fx;
  testutil::WriteFile(fx.tmp / "haproxy.cfg", "global\n");
  auto src = fx.src();
  src.ConfigPath = [&fx] { return fx.tmp / "haproxy.cfg"; };
  testutil::WriteFile(fx.tmp / "haproxy.log", "");  // HAProxy's log is there
  Engine e(src, DefaultConfig());
  auto sample = [&](int64_t pid, std::string version) {
    auto s = std::make_shared<monitor::Snapshot>();
    s->Time = "12:00:05";
    s->Info.Pid = pid;
    s->Info.Version = std::move(version);
    fx.snap = s;
  };
  auto keys = [&](clock::TimePoint at) {
    std::vector<std::string> out;
    for (const auto& f : e.EvaluateNow(at)->Findings) out.push_back(f.Key);
    return out;
  };
  EXPECT_TRUE(keys(T0()).empty()) << "no sample yet: nothing known";
  sample(0, "");
  fx.errors = {Err("be_http_shop", 20, 20)};  // a critical finding beside it
  auto r = e.EvaluateNow(T0());
  ASSERT_EQ(r->Findings.size(), 2u);
  auto j = ToJSON(*r);
  EXPECT_EQ(j["overall"], "critical");
  const auto& f = j["findings"][0];
  EXPECT_EQ(f["key"], "haproxy_down");
  EXPECT_EQ(f["check"], "haproxy_down");
  EXPECT_EQ(f["severity"], "critical");
  EXPECT_EQ(f["title"], "HAProxy läuft nicht");
  EXPECT_TRUE(f["summary"].get<std::string>().starts_with(
      "HAProxy hat bei der letzten Messung (12:00:05) weder seine Prozessnummer noch seine "
      "Version genannt"))
      << f["summary"];
  // The advice names what works on this host: scripts/run.sh and its log files without
  // systemd as init (in a container too), systemctl and journalctl with it.
  struct Host {
    const char* name;
    bool systemd, container;
    std::vector<std::string> says, never;
  } hosts[] = {
      {"no systemd",
       false,
       false,
       {"scripts/run.sh als root aufrufen", "/var/log/dodi-ve/haproxy-start.log",
        fx.tmp / "haproxy.log"},
       {"systemctl", "journalctl"}},
      {"container with a systemd folder", true, true, {"scripts/run.sh"}, {"systemctl"}},
      {"systemd as init",
       true,
       false,
       {"HAProxy wieder starten (mit systemd: systemctl start haproxy) und seine letzten "
        "Meldungen lesen (journalctl -u haproxy): eine abgelehnte Konfiguration nennt dort "
        "Datei und Zeile."},
       {"scripts/run.sh"}},
  };
  for (const auto& h : hosts) {
    SCOPED_TRACE(h.name);
    std::filesystem::remove_all(fx.tmp / "run");
    std::filesystem::remove(fx.tmp / ".dockerenv");
    if (h.systemd) std::filesystem::create_directories(fx.tmp / "run/systemd/system");
    if (h.container) testutil::WriteFile(fx.tmp / ".dockerenv", "");
    const std::string advice = e.EvaluateNow(T0())->Findings[0].Advice;
    for (const auto& s : h.says) EXPECT_NE(advice.find(s), std::string::npos) << advice;
    for (const auto& s : h.never) EXPECT_EQ(advice.find(s), std::string::npos) << advice;
  }
  EXPECT_EQ(f["link"], "/monitoring");
  EXPECT_EQ(f["evidence"][0]["value"], "12:00:05");
  EXPECT_EQ(f["evidence"][1]["value"], fx.tmp / "haproxy.cfg");
  EXPECT_EQ(e.EvaluateNow(T0() + 2min)->Findings[0].SinceText, "seit 2 Minuten");
  fx.errors.clear();
  // Either figure says that HAProxy answered.
  sample(0, "2.6.12");
  EXPECT_TRUE(keys(T0() + 3min).empty());
  sample(4242, "");
  EXPECT_TRUE(keys(T0() + 4min).empty());
  sample(0, "");
  EXPECT_EQ(e.EvaluateNow(T0() + 5min)->Findings[0].SinceText, "gerade eben")
      << "a new stop starts afresh";
}

// A datagram socket bound at path, as journald or rsyslog holds /dev/log; closing it leaves the
// file behind the way a daemon that died does.
struct BoundSocket {
  int fd = -1;
  explicit BoundSocket(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << path;
  }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~BoundSocket() { close(); }
};

// HAProxy's lines are named only where journald runs and HAProxy's /dev/log (resolved in its
// chroot) is journald's socket: a large journal of some other program's lines, or a journal
// directory on a host where journald does not run, is a warning about its size alone.
TEST(HealthEngine, LogPipeline) {
  enum class DevLog { Journald, Rsyslog, JournaldDead };
  // What the finding claims: HAProxy's lines stored twice, HAProxy's lines in the journal, or
  // only the journal's size.
  enum class Claim { None, Twice, HAProxyLines, SizeOnly };
  struct Case {
    int64_t mb;
    std::string logLine;  // HAProxy's global log line; "" = none
    DevLog devLog;
    std::string want;
    Claim claim;
  } cases[] = {
      {1200, "log /dev/log local0", DevLog::Journald, "warning", Claim::Twice},
      {1200, "log /dev/log local1", DevLog::Journald, "warning", Claim::HAProxyLines},
      {200, "log /dev/log local0", DevLog::Journald, "info", Claim::Twice},
      {200, "log /dev/log local1", DevLog::Journald, "", Claim::None},
      {200, "#   log /dev/log local0", DevLog::Journald, "", Claim::None},
      // HAProxy does not log to /dev/log at all: a large journal is still one.
      {1200, "", DevLog::Journald, "warning", Claim::SizeOnly},
      // HAProxy's chroot socket is rsyslog's: its lines never reach the journal.
      {1200, "log /dev/log local0", DevLog::Rsyslog, "warning", Claim::SizeOnly},
      {200, "log /dev/log local0", DevLog::Rsyslog, "", Claim::None},
      // No journald runs: its socket file is left over, nobody listens.
      {0, "log /dev/log local0", DevLog::JournaldDead, "", Claim::None},
      {1200, "log /dev/log local0", DevLog::JournaldDead, "warning", Claim::SizeOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mb) + " MB, '" + c.logLine + "', " +
                 std::to_string(static_cast<int>(c.devLog)));
    Fixture fx;
    std::string dir = fx.tmp / "journal";
    std::filesystem::create_directories(dir + "/machine/deeper");
    // Half in a file at the top, half in a sub-directory; deeper levels are not counted.
    std::filesystem::resize_file((testutil::WriteFile(dir + "/a", ""), dir + "/a"),
                                 static_cast<uintmax_t>(c.mb / 2) << 20);
    testutil::WriteFile(dir + "/machine/b", "");
    std::filesystem::resize_file(dir + "/machine/b", static_cast<uintmax_t>(c.mb - c.mb / 2) << 20);
    testutil::WriteFile(dir + "/machine/deeper/c", "");
    std::filesystem::resize_file(dir + "/machine/deeper/c", 5000u << 20);
    // journald's socket, and HAProxy's chroot whose dev/log leads to it or to rsyslog's own.
    std::string journalSock = fx.tmp / "jdev-log", chroot = fx.tmp / "chroot";
    std::filesystem::create_directories(chroot + "/dev");
    BoundSocket journald(journalSock);
    std::optional<BoundSocket> rsyslog;
    if (c.devLog == DevLog::Rsyslog)
      rsyslog.emplace(chroot + "/dev/log");
    else
      std::filesystem::create_symlink(journalSock, chroot + "/dev/log");
    if (c.devLog == DevLog::JournaldDead) journald.close();
    testutil::WriteFile(fx.tmp / "haproxy.cfg",
                        "global\n    chroot " + chroot + "\n    " + c.logLine + "\n");
    testutil::WriteFile(fx.tmp / "haproxy.log", std::string(3 << 20, 'x'));
    auto src = fx.src();
    src.JournalDir = dir;
    src.JournalSocket = journalSock;
    src.ConfigPath = [&fx] { return fx.tmp / "haproxy.cfg"; };
    auto r = Engine(src, DefaultConfig()).EvaluateNow(T0());
    if (c.want.empty()) {
      EXPECT_TRUE(r->Findings.empty());
      continue;
    }
    ASSERT_EQ(r->Findings.size(), 1u);
    const Finding& f = r->Findings[0];
    EXPECT_EQ(f.Sev, c.want);
    EXPECT_TRUE(f.Summary.starts_with("Das Journal belegt " + std::to_string(c.mb) + " MB"))
        << f.Summary;
    EXPECT_EQ(f.Evidence[0].Tone, c.want == "warning" ? "warn" : "ok");
    // Only what was shown is said: HAProxy's lines where they reach the journal, a second
    // copy where its file holds them too.
    EXPECT_EQ(f.Summary.find("zweimal") != std::string::npos, c.claim == Claim::Twice) << f.Summary;
    EXPECT_EQ(f.Title.find("HAProxy") != std::string::npos, c.claim != Claim::SizeOnly);
    EXPECT_EQ(f.Summary.find("HAProxy") != std::string::npos, c.claim != Claim::SizeOnly)
        << f.Summary;
    if (c.claim == Claim::SizeOnly) {
      EXPECT_EQ(f.Title, "Systemprotokoll ist groß");
      EXPECT_EQ(f.Summary, "Das Journal belegt 1200 MB (gewarnt wird ab 1000 MB).");
    }
    ASSERT_EQ(f.Evidence.size(), c.claim == Claim::Twice ? 2u : 1u);
    if (c.claim == Claim::Twice) {
      EXPECT_EQ(f.Evidence[1].Value, "3 MB");
    }
  }
  EXPECT_EQ(dirSizeMB("/nonexistent-dir"), -1);
}

// With no log file at all the report says so, and the journal finding no longer claims lines
// stored twice in a file that does not exist; any one of the files silences it.
TEST(HealthEngine, NoHAProxyLogAtAll) {
  Fixture fx;
  std::string journal = fx.tmp / "journal";
  std::filesystem::create_directories(journal);
  testutil::WriteFile(fx.tmp / "haproxy.cfg", "global\n    log /dev/log local0\n");
  auto src = fx.src();
  src.JournalDir = journal;
  auto keys = [&] {
    std::vector<std::string> out;
    auto r = Engine(src, DefaultConfig()).EvaluateNow(T0());  // the findings live in r
    for (const auto& f : r->Findings) out.push_back(f.Key);
    return out;
  };
  EXPECT_TRUE(keys().empty()) << "no configuration hook: no HAProxy watched";
  src.ConfigPath = [&fx] { return fx.tmp / "haproxy.cfg"; };
  auto r = Engine(src, DefaultConfig()).EvaluateNow(T0());
  ASSERT_EQ(r->Findings.size(), 1u);
  const auto& f = r->Findings[0];
  EXPECT_EQ(f.Key, "haproxy_log");
  EXPECT_EQ(f.Sev, "warning");
  EXPECT_NE(f.Summary.find("kein HAProxy-Log"), std::string::npos) << f.Summary;
  EXPECT_NE(f.Summary.find("/dev/log"), std::string::npos) << f.Summary;
  ASSERT_EQ(f.Evidence.size(), 2u);
  EXPECT_EQ(f.Evidence[1].Label, fx.tmp / "haproxy/haproxy.log");
  EXPECT_EQ(f.Evidence[1].Value, "fehlt");
  std::filesystem::create_directories(fx.tmp / "haproxy");
  testutil::WriteFile(fx.tmp / "haproxy/haproxy.log", "");
  EXPECT_TRUE(keys().empty()) << "the second file counts; with the first one missing nothing is "
                                 "stored twice, whatever the configuration says";
}

// The operator's own interface certificate is a finding exactly while it has run out.
TEST(HealthEngine, ExpiredOperatorCertificate) {
  Fixture fx;
  Engine e(fx.src(), DefaultConfig());
  auto has = [&](clock::TimePoint now) {
    auto j = ToJSON(*e.EvaluateNow(now));
    if (!j["findings"].is_array()) return nlohmann::ordered_json();
    for (const auto& f : j["findings"])
      if (f["key"] == "interface_cert") return f;
    return nlohmann::ordered_json();
  };
  EXPECT_TRUE(has(T0()).is_null());  // none known (HTTP, or our own certificate)
  e.SetOperatorCert("/etc/dodi-ve/tls/cert.pem", T0());
  EXPECT_TRUE(has(T0() - 1s).is_null());
  auto f = has(T0() + 48h);
  ASSERT_FALSE(f.is_null());
  EXPECT_EQ(f["severity"], "critical");
  EXPECT_EQ(f["title"], "Zertifikat der Weboberfläche abgelaufen");
  EXPECT_NE(f["summary"].get<std::string>().find(
                "(/etc/dodi-ve/tls/cert.pem), das nicht von diesem System stammt und seit dem "
                "14.12.2026 abgelaufen ist"),
            std::string::npos)
      << f.dump();
  EXPECT_EQ(f["since"], "2026-12-14T12:00:00Z");
}

// The master socket HAProxy does not answer on is named (or that none is set); while it answers,
// or HAProxy does not run, nothing is said. One that HAProxy made for its own user alone (the
// mode "-S" gives by default), which the service as an account of its own may not open, is said
// to be so, with the advice that fits: the socket for the group haproxy, as the shipped drop-in
// makes it.
TEST(HealthEngine, MissingMasterSocket) {
  testutil::TempDir tmp;
  std::filesystem::permissions(tmp.path(), std::filesystem::perms(0755));
  const std::string own = tmp.str() + "/master.sock";
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", own.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
    std::filesystem::permissions(own, std::filesystem::perms(0755));  // srwxr-xr-x root:root
  }
  struct Case {
    std::optional<std::string> missing;
    const char* summary;      // the start of the finding's summary; nullptr: no finding
    const char* value;        // its evidence value
    const char* advice;       // part of its advice
    bool as_account = false;  // asked by an unprivileged user of its own
  } cases[] = {
      {std::nullopt, nullptr, nullptr, nullptr},
      {"/run/haproxy-master.sock",
       "Unter /run/haproxy-master.sock antwortet kein Master-Socket von HAProxy: ob HAProxy eine "
       "gespeicherte Änderung tatsächlich geladen hat, lässt sich nicht bestätigen.",
       "/run/haproxy-master.sock", "haproxy -W -S <Pfad>"},
      {"", "Für HAProxy ist kein Master-Socket eingestellt: ob HAProxy", "nicht eingestellt",
       "haproxy -W -S <Pfad>"},
      {own, "Der Master-Socket ", nullptr, ",mode,660, wie es das mitgelieferte Drop-in", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing ? "\"" + *c.missing + "\"" : "answers");
    auto finding = [&c] {
      Fixture fx;
      Sources src = fx.src();
      src.MissingMasterSocket = [&c] { return c.missing; };
      Engine e(std::move(src), DefaultConfig());
      auto j = ToJSON(*e.EvaluateNow(T0()));
      nlohmann::ordered_json f;
      if (j["findings"].is_array())
        for (const auto& x : j["findings"])
          if (x["key"] == "haproxy_master_socket") f = x;
      return f;
    };
    if (c.as_account) {
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
          ::_exit(10);
        auto f = finding();
        if (f.is_null()) ::_exit(11);
        const std::string summary = f["summary"], advice = f["advice"];
        if (!summary.starts_with("Der Master-Socket " + own +
                                 " von HAProxy ist für diesen Dienst nicht zugänglich (Zugriff "
                                 "verweigert): ob HAProxy"))
          ::_exit(12);
        if (advice.find("haproxy -S " + own + c.advice) == std::string::npos) ::_exit(13);
        if (f["evidence"][0]["note"] != "Zugriff verweigert") ::_exit(14);
        ::_exit(0);
      }
      int status = -1;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "10: no account, 11: no finding, 12: summary, 13: advice, 14: evidence; status "
          << status;
      continue;
    }
    auto f = finding();
    if (!c.summary) {
      EXPECT_TRUE(f.is_null()) << f.dump();
      continue;
    }
    ASSERT_FALSE(f.is_null());
    EXPECT_EQ(f["severity"], "warning");
    EXPECT_EQ(f["title"], "HAProxy ohne Master-Socket");
    EXPECT_TRUE(f["summary"].get<std::string>().starts_with(c.summary)) << f["summary"];
    EXPECT_EQ(f["evidence"][0]["value"], c.value);
    EXPECT_NE(f["advice"].get<std::string>().find(c.advice), std::string::npos) << f["advice"];
  }
}

TEST(HealthEngine, SinceTextAndDecimal) {
  const std::pair<clock::Duration, const char*> since[] = {
      {59s, "gerade eben"},     {60s, "seit 1 Minute"},   {119s, "seit 1 Minute"},
      {2min, "seit 2 Minuten"}, {1h, "seit 1 Stunde"},    {47h + 59min, "seit 47 Stunden"},
      {48h, "seit 2 Tagen"},    {24h * 9, "seit 9 Tagen"}};
  for (const auto& [d, want] : since) EXPECT_EQ(sinceText(d), want);
  EXPECT_EQ(decimal(1, 4.25), "4,2");
  EXPECT_EQ(decimal(0, 62.5), "62");
  EXPECT_EQ(decimal(1, 100), "100,0");
}

}  // namespace
}  // namespace dodive::health
