// HAProxy's request log end to end: a real HAProxy (chrooted, stock "log /dev/log local0")
// logging through a real rsyslog into the file that the log collector and the live-log tailer
// follow; requests through HAProxy show in the monitoring endpoints, /metrics, the health
// report and the /ws/logs stream, across forged lines, bad bytes, truncation and rotation.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "../alert/smtp_peer.h"
#include "alert/evaluator.h"
#include "alert/mail.h"
#include "api/account/account.h"
#include "api/client.h"
#include "api/middleware.h"
#include "api/monitor/monitor.h"
#include "api/pages.h"
#include "api/server.h"
#include "api/templates.h"
#include "auth/auth.h"
#include "clock/clock.h"
#include "cmd/dodive/wiring.h"
#include "deviceca/ca.h"
#include "health/engine.h"
#include "http/http.h"
#include "http/listener.h"
#include "monitor/collector.h"
#include "monitor/device_trackers.h"
#include "monitor/error_trackers.h"
#include "monitor/hub.h"
#include "monitor/log_collector.h"
#include "monitor/loghub.h"
#include "monitor/trackers.h"
#include "paths/paths.h"
#include "store/alerts.h"
#include "store/device_certs.h"
#include "store/device_usage.h"
#include "store/metrics.h"
#include "store/persons.h"
#include "store/proxy_hosts.h"
#include "store/settings.h"
#include "store/users.h"
#include "testutil/live_web.h"
#include "testutil/loopback_server.h"
#include "testutil/portal.h"
#include "testutil/ws_client.h"

namespace dodive::api::testing {
namespace {

using namespace std::chrono_literals;
using apitest::Reply;
using testutil::WsClient;

// A backend that answers 502 for paths starting with /fail and 200 otherwise.
class FailingBackend {
 public:
  explicit FailingBackend(int port)
      : server_(port, 64, [](int c) {
          char buf[8192];
          ssize_t n = ::read(c, buf, sizeof(buf));
          std::string req(buf, n > 0 ? static_cast<size_t>(n) : 0);
          bool fail = req.find(" /fail") != std::string::npos;
          std::string resp = fail ? "HTTP/1.0 502 Bad Gateway\r\nContent-Length: 4\r\n\r\nfail"
                                  : "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
          (void)!::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
          ::close(c);
        }) {}
  bool ok() const { return server_.ok(); }

 private:
  testutil::LoopbackServer server_;
};

int Shell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// rsyslogd in the foreground with imuxsock on the socket inside HAProxy's chroot.
class Rsyslog {
 public:
  Rsyslog(const std::string& dir, const std::string& socket, const std::string& out) : dir_(dir) {
    std::filesystem::create_directories(dir + "/work");
    testutil::WriteFile(dir + "/rsyslog.conf",
                        "global(workDirectory=\"" + dir +
                            "/work\")\n"
                            "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
                            "input(type=\"imuxsock\" Socket=\"" +
                            socket +
                            "\" CreatePath=\"on\")\n"
                            "*.* action(type=\"omfile\" file=\"" +
                            out + "\" template=\"RSYSLOG_TraditionalFileFormat\")\n");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("rsyslogd", "rsyslogd", "-n", "-f", (dir + "/rsyslog.conf").c_str(), "-i",
               (dir + "/rsyslog.pid").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 600 && !std::filesystem::exists(socket); ++i)
      std::this_thread::sleep_for(50ms);
  }
  ~Rsyslog() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void Hup() { ::kill(pid_, SIGHUP); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

class LogsWeb : public testutil::LiveWebTest {
 protected:
  void SetUp() override {
    LiveWebTest::SetUp();
    if (HasFatalFailure()) return;
    port_ = web_.Port();
  }
  void BeforeWeb() override {
    // HAProxy's stock logging inside its chroot, to rsyslog's socket there.
    const auto& p = paths::Get();
    chroot_ = tmp / "chroot";
    std::filesystem::create_directories(chroot_ + "/dev");
    logFile_ = tmp / "var-log-haproxy.log";
    syslog_ = std::make_unique<Rsyslog>(tmp / "rsyslog", chroot_ + "/dev/log", logFile_);
    ASSERT_TRUE(std::filesystem::exists(chroot_ + "/dev/log"));
    testutil::WriteFile(p.haproxy_cfg, "global\n    log /dev/log local0\n    chroot " + chroot_ +
                                           "\n    stats socket " + p.haproxy_socket +
                                           " mode 660 level admin\n\ndefaults\n    log global\n"
                                           "    mode http\n    timeout connect 5s\n"
                                           "    timeout client 30s\n    timeout server 30s\n");
    // The log file exists before the followers start (rsyslog creates it on the first line).
    testutil::WriteFile(logFile_, "");

    collector_ = std::make_unique<monitor::Collector>(mgr_.get(), db.get(), &hub_,
                                                      monitor::MakeCadence(1s, 1s));
    monitor::LogCollector::Options lo;
    lo.candidates = {logFile_};
    logs_ = std::make_unique<monitor::LogCollector>(&conns_, &latency_, lo);
    logs_->SetErrorTracker(&errors_);
    logs_->SetHandshakeTracker(&handshakes_);
    seen_ = std::make_unique<monitor::DeviceSeenTracker>(db.get());
    logs_->SetDeviceSeenTracker(seen_.get());
    logs_->SetRateTracker(&rates_);
    logs_->Start();
    monitor::LogTailer::Options to;
    to.candidates = {logFile_};
    tailer_ = std::make_unique<monitor::LogTailer>(&logHub_, to);
    logHub_.SetLifecycle([this] { tailer_->Start(); }, [this] { tailer_->Stop(); });
    health::Sources src;
    src.Snapshot = [this] { return collector_->Latest(); };
    src.Errors = [this](clock::TimePoint t) { return errors_.Snapshot(t); };
    src.Handshakes = [this](clock::TimePoint t) { return handshakes_.Snapshot(t); };
    src.LastHealthy = [this](clock::TimePoint s) { return store::LastHealthyPerBackend(*db, s); };
    src.JournalDir = tmp / "no-journal";
    engine_ = std::make_unique<health::Engine>(src, health::DefaultConfig());
  }
  void WireWeb(Server& srv) override {
    srv.SetMonitoring(collector_.get(), &hub_);
    srv.SetConnTracker(&conns_);
    srv.SetLatencyTracker(&latency_);
    srv.SetErrorTracker(&errors_);
    srv.SetHandshakeTracker(&handshakes_);
    srv.SetLogHub(&logHub_);
    srv.SetRateTracker(&rates_);
    srv.SetDeviceSeenTracker(seen_.get());
    srv.SetHealthEngine(engine_.get());
  }
  std::string ListenAddress() override { return "0.0.0.0:0"; }
  void TearDown() override {
    // The web stops first, the followers next; the web object goes once their loops are done.
    if (web_.http_) web_.http_->Shutdown();
    if (web_.srv) web_.srv->Stop();
    if (logs_) logs_->Stop();
    if (tailer_) tailer_->Stop();
    if (engine_) engine_->Stop();
    if (alerts_) alerts_->Stop();
    safe::WaitAll(30s);
    LiveWebTest::TearDown();
  }
  void AfterWeb() override { syslog_.reset(); }
  nlohmann::json GetJSON(const std::string& path, const std::string& cookie) {
    Reply r = apitest::Get(web_.base + path, {"Cookie: " + cookie});
    EXPECT_EQ(r.status, 200) << path;
    return nlohmann::json::parse(r.body, nullptr, false);
  }
  void Publish(const std::string& name, int port, int backendPort, bool tls = false) {
    store::ProxyHost h;
    h.Name = name;
    h.Hostnames = {name + ".test"};
    h.ListenAddress = "127.0.0.1";
    h.ListenPort = port;
    h.TLSTermination = tls;
    ASSERT_OK(store::CreateProxyHost(*db, h));
    store::ProxyBackend b;
    b.Name = "app1";
    b.Address = "127.0.0.1";
    b.Port = backendPort;
    ASSERT_OK(store::ReplaceBackends(*db, h.ID, {b}));
  }
  // A request through HAProxy with the host's name.
  void Through(int port, const std::string& host, const std::string& path) {
    Shell("curl -s -o /dev/null --max-time 5 -H 'Host: " + host +
          "' 'http://127.0.0.1:" + std::to_string(port) + path + "'");
  }
  void Logger(const std::string& tag, const std::string& msg) {
    ASSERT_EQ(Shell("logger -u '" + chroot_ + "/dev/log' -t '" + tag + "' -- '" + msg + "'"), 0);
  }
  std::string FileText() { return testutil::ReadFile(logFile_); }
  // Waits until the log file holds `part`.
  bool Logged(const std::string& part, std::chrono::seconds within = 30s) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      if (FileText().find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::vector<std::string> ErrorPaths() {
    std::vector<std::string> out;
    for (const auto& e : errors_.Snapshot(clock::Now()))
      for (const auto& p : e.TopPaths) out.push_back(p.Label);
    return out;
  }
  template <typename F>
  bool Eventually(F f, std::chrono::milliseconds within = 30s) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return f();
  }

  std::string chroot_, logFile_;
  std::unique_ptr<Rsyslog> syslog_;
  monitor::Hub hub_;
  monitor::ConnTracker conns_;
  monitor::LatencyTracker latency_;
  monitor::ErrorTracker errors_;
  monitor::HandshakeTracker handshakes_;
  monitor::LogHub logHub_;
  monitor::RateTracker rates_;
  std::unique_ptr<monitor::DeviceSeenTracker> seen_;
  std::unique_ptr<monitor::LogTailer> tailer_;
  std::unique_ptr<monitor::LogCollector> logs_;
  std::unique_ptr<monitor::Collector> collector_;
  std::unique_ptr<health::Engine> engine_;
  std::unique_ptr<alert::Evaluator> alerts_;
  // A clock a test may hold still; it outlives the tasks that read it (they end in TearDown).
  clock::FakeClock frozen_{clock::Now()};
  int port_ = 0;
};

TEST_F(LogsWeb, RequestsThroughHAProxyAndRsyslog) {
  FailingBackend be(9102);
  ASSERT_TRUE(be.ok());
  Publish("Shop", 8088, 9102);
  ASSERT_OK(web_.srv->syncHAProxy());
  std::string admin = SessionCookie("admin"), viewer = SessionCookie("viewer");

  // A viewer is refused before the upgrade.
  WsClient refused;
  EXPECT_FALSE(refused.Open(port_, viewer, "/ws/logs"));
  EXPECT_EQ(refused.status, 403);

  WsClient live;
  ASSERT_TRUE(live.Open(port_, admin, "/ws/logs"));
  EXPECT_EQ(live.Read(), "{\"level\":\"info\",\"raw\":\"[dodi-ve] Following " + logFile_ + "\"}");

  // 20 answers 502 through HAProxy.
  for (int i = 0; i < 20; ++i) Through(8088, "shop.test", "/fail?x=1");
  ASSERT_TRUE(Logged("/fail?x=1")) << FileText();
  std::string line = live.WaitFor("/fail?x=1");
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(nlohmann::json::parse(line)["level"], "error") << line;

  ASSERT_TRUE(Eventually([&] {
    for (const auto& e : errors_.Snapshot(clock::Now()))
      if (e.Backend == "be_http_shop" && e.Errors == 20) return true;
    return false;
  })) << FileText();
  auto sessions = GetJSON("/api/monitoring/sessions?live=0", admin);
  bool recent = false;
  for (const auto& s : sessions["sessions"])
    if (s["source"] == "recent" && s["backend"] == "shop" && s["count"] == 20 && s["status"] == 502)
      recent = true;
  EXPECT_TRUE(recent) << sessions.dump();
  auto lat = GetJSON("/api/monitoring/latency", viewer);
  ASSERT_EQ(lat["backends"].size(), 1u) << lat.dump();
  EXPECT_EQ(lat["backends"][0]["count"], 20);
  ASSERT_EQ(lat["errors"].size(), 1u);
  EXPECT_EQ(lat["errors"][0]["top_paths"][0]["label"], "GET /fail");
  EXPECT_EQ(lat["errors"][0]["top_paths"][0]["count"], 20);
  Reply metrics = apitest::Get(web_.base + "/metrics");
  EXPECT_NE(metrics.body.find(
                "dodive_haproxy_backend_response_seconds_count{backend=\"be_http_shop\"} 20"),
            std::string::npos)
      << metrics.body.substr(0, 2000);

  // The health report judges it, and the latency endpoint carries the note.
  engine_->EvaluateNow(clock::Now());
  auto rep = GetJSON("/api/monitoring/zustand", viewer);
  ASSERT_TRUE(rep["findings"].is_array()) << rep.dump();
  EXPECT_EQ(rep["findings"][0]["key"], "backend_errors:be_http_shop");
  EXPECT_EQ(rep["findings"][0]["severity"], "critical");
  EXPECT_EQ(rep["findings"][0]["summary"],
            "shop beantwortet 100,0 % der Anfragen mit einem Serverfehler (20 von 20 in den "
            "letzten fünf Minuten).");
  lat = GetJSON("/api/monitoring/latency", viewer);
  ASSERT_EQ(lat["notes"].size(), 1u);
  EXPECT_EQ(lat["notes"][0]["backend"], "be_http_shop");

  // An enrollment token in a request line shows 8 characters and an ellipsis.
  std::string token(43, 'T');
  Through(8088, "shop.test", "/enroll/" + token);
  line = live.WaitFor("/enroll/");
  EXPECT_NE(line.find("/enroll/TTTTTTTT\xE2\x80\xA6 "), std::string::npos) << line;

  // Another program's text with a forged HAProxy line changes nothing; bytes that are not
  // UTF-8 arrive replaced and the stream stays open.
  Logger("postfix/smtpd",
         "NOQUEUE: reject from haproxy[1]: 203.0.113.7:1 [x] f "
         "be_http_shop/s 0/0/0/1/1 404 0 \"GET /forged HTTP/1.1\"");
  ASSERT_FALSE(live.WaitFor("forged").empty());
  ASSERT_EQ(Shell("printf 'bad \\377\\376 bytes' | logger -u '" + chroot_ + "/dev/log' -t test"),
            0);
  line = live.WaitFor("bad ");
  EXPECT_NE(line.find("bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"), std::string::npos) << line;
  Through(8088, "shop.test", "/after-bad-bytes");
  EXPECT_FALSE(live.WaitFor("/after-bad-bytes").empty());
  for (const auto& c : conns_.Snapshot()) EXPECT_NE(c.IP, "203.0.113.7");
  for (const auto& p : ErrorPaths()) EXPECT_NE(p, "GET /forged");

  // Truncation in place: both followers read again from the start.
  ASSERT_EQ(Shell("truncate -s 0 '" + logFile_ + "'"), 0);
  EXPECT_FALSE(live.WaitFor("Log file truncated").empty());
  Through(8088, "shop.test", "/fail-after-truncate");
  EXPECT_TRUE(Eventually(
      [&] {
        auto p = ErrorPaths();
        return std::find(p.begin(), p.end(), "GET /fail-after-truncate") != p.end();
      },
      12s));

  // Rotation: mv, a request still written into the old file, then HUP.
  ASSERT_EQ(Shell("mv '" + logFile_ + "' '" + logFile_ + ".1'"), 0);
  Through(8088, "shop.test", "/fail-old");
  ASSERT_TRUE(Eventually(
      [&] { return testutil::ReadFile(logFile_ + ".1").find("/fail-old") != std::string::npos; }));
  syslog_->Hup();
  // rsyslog reopens its file in its own time after the HUP, and creates it with the next line.
  ASSERT_TRUE(Eventually([&] {
    Logger("test", "first line of the new file");
    return std::filesystem::exists(logFile_);
  }));
  EXPECT_FALSE(live.WaitFor("Log rotation detected").empty());
  EXPECT_FALSE(live.WaitFor("Following " + logFile_).empty());
  // The collector checks every 5 s and follows the new file from its end: requests are sent
  // until one of them is counted.
  EXPECT_TRUE(Eventually(
      [&] {
        Through(8088, "shop.test", "/fail-new");
        auto p = ErrorPaths();
        return std::find(p.begin(), p.end(), "GET /fail-old") != p.end() &&
               std::find(p.begin(), p.end(), "GET /fail-new") != p.end();
      },
      60s))
      << testutil::ReadFile(logFile_);
}

TEST_F(LogsWeb, HandshakeFailuresOfATLSHost) {
  FailingBackend be(9103);
  ASSERT_TRUE(be.ok());
  const std::string pem = paths::Get().haproxy_certs_dir + "/tls.test.pem";
  ASSERT_EQ(Shell("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=tls.test -days 2 "
                  "-keyout '" +
                  tmp / "k.pem" + "' -out '" + tmp / "c.pem" +
                  "' 2>/dev/null && "
                  "cat '" +
                  tmp / "c.pem" + "' '" + tmp / "k.pem" + "' > '" + pem + "'"),
            0);
  Publish("tls", 8443, 9103, true);
  ASSERT_OK(web_.srv->syncHAProxy());
  // A client that offers at most TLS 1.1 breaks the handshake off, 300 times: one curl that
  // goes on to the next address after each failure (300 programs started one after another
  // take minutes on a busy host, and the alarm below counts them within its window).
  ASSERT_EQ(Shell("curl -sk --max-time 3 --tls-max 1.1 --ciphers DEFAULT@SECLEVEL=0 "
                  "-H 'Host: tls.test' 'https://127.0.0.1:8443/[1-300]' >/dev/null 2>&1; true"),
            0);
  ASSERT_TRUE(Eventually(
      [&] {
        auto h = handshakes_.Snapshot(clock::Now());
        return !h.empty() && h[0].Count >= 300;
      },
      10s))
      << FileText().substr(0, 3000);
  auto h = handshakes_.Snapshot(clock::Now());
  EXPECT_EQ(h[0].IP, "127.0.0.1");
  EXPECT_EQ(h[0].Count, 300u);
  auto r = engine_->EvaluateNow(clock::Now());
  bool found = false;
  for (const auto& f : r->Findings)
    if (f.Key == "tls_handshake:127.0.0.1") {
      found = true;
      EXPECT_EQ(f.Sev, "warning");
    }
  EXPECT_TRUE(found);

  // The alert evaluator as start-up builds it mails the alarm once the switch is on
  // (60 aborted handshakes a minute against a threshold of 50).
  testutil::SmtpPeer smtp(tmp / "mail", {});
  ASSERT_GT(smtp.port(), 0);
  ASSERT_OK(alert::SaveSMTP(
      *db, {.Host = "127.0.0.1", .Port = smtp.port(), .From = "dodive@example.test"}));
  store::AlertChannel ch;
  ch.Name = "Betrieb";
  ch.Type = "email";
  ch.Enabled = true;
  ch.Config = R"({"to":"ops@example.test"})";
  ASSERT_OK(store::CreateAlertChannel(*db, ch));
  auto rules = store::DefaultAlertRuleSettings();
  rules.HandshakeEnabled = true;
  rules.HandshakeThreshold = 50;
  ASSERT_OK(store::SaveAlertRuleSettings(*db, rules));
  alerts_ = app::NewAlertEvaluator(*db, *collector_, handshakes_);
  alerts_->Start();
  ASSERT_TRUE(Eventually([&] { return smtp.Count() == 1; }, 20s));
  auto mail = smtp.Parsed(1);
  EXPECT_EQ(mail["subject"], "[DODI-VE ALERT] TLS-Aushandlungen brechen ab: 127.0.0.1");
  EXPECT_EQ(smtp.Envelope(1)["rcpt_tos"], nlohmann::json({"ops@example.test"}));
  EXPECT_NE(mail["text"].get<std::string>().find(
                "127.0.0.1 bricht 60 TLS-Verbindungen je Minute ab (300 im Fenster, 300 seit "
                "dem Start des Dienstes"),
            std::string::npos)
      << mail.dump();
  auto events = store::ListAlertEvents(*db, 10);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->at(0).RuleKey, "handshake:127.0.0.1");
}

TEST_F(LogsWeb, LiveDeviceStreamForViewers) {
  store::Person anna;
  anna.DisplayName = "Anna <Admin>";
  ASSERT_OK(store::CreatePerson(*db, anna));
  auto device = [&](const std::string& serial, int64_t person) {
    store::DeviceCert d;
    d.Label = "Gerät " + serial;
    d.Platform = "android";
    d.Serial = serial;
    d.Fingerprint = "sha256:" + std::string(64, serial.back());
    d.CertPEM = "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";
    d.NotAfter = clock::Now() + 24h * 365;
    d.PersonID = person;
    auto st = store::CreateDeviceCert(*db, d);
    EXPECT_TRUE(st) << st.error().message;
    return d.ID;
  };
  int64_t a = device("0A1B2C3D4E5F6071", anna.ID);
  int64_t b = device("0A1B2C3D4E5F6072", 0);
  device("0A1B2C3D4E5F6073", 0);  // no traffic: not listed
  ASSERT_OK(store::RevokeDeviceCert(*db, b));
  // The frames are computed at the process clock's time: held still, the rates below stay those
  // of their two-second window however long the stream takes to open.
  clock::ScopedClock still(frozen_);
  auto now = clock::Now();
  rates_.Add("0A1B2C3D4E5F6071", "shop", 1000, 4000, now);
  rates_.Add("0A1B2C3D4E5F6072", "mail", 10, 20, now - 10s);

  WsClient w;
  ASSERT_TRUE(w.Open(port_, SessionCookie("viewer"), "/ws/live"));
  auto f = nlohmann::ordered_json::parse(w.Read());
  std::vector<std::string> keys;
  for (auto& [k, v] : f.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "devices", "sum_in", "sum_out"}));
  ASSERT_EQ(f["devices"].size(), 2u) << f.dump();
  for (const auto& d : f["devices"]) {
    if (d["id"] == a) {
      EXPECT_EQ(d["person"], "Anna <Admin>");
      EXPECT_EQ(d["person_id"], anna.ID);
      EXPECT_EQ(d["host"], "shop");
      EXPECT_EQ(d["in"], 500.0);
      EXPECT_EQ(d["total_out"], 4000);
      EXPECT_EQ(d["active"], true);
      EXPECT_EQ(d["status"], "ok");
    } else {
      EXPECT_EQ(d["id"], b);
      EXPECT_EQ(d["person_id"], 0);
      EXPECT_EQ(d["person"], "");
      EXPECT_EQ(d["active"], false);
      EXPECT_EQ(d["in"], 0.0);
      EXPECT_EQ(d["status"], "revoked");
    }
  }
  EXPECT_EQ(f["sum_in"], 500.0);
  // The next frame follows about a second later.
  EXPECT_FALSE(w.Read(10s).empty());
  // Shutting the server down ends the stream.
  web_.srv->Stop();
  std::string rest;
  for (int i = 0; i < 5 && !(rest = w.Read(2s)).empty();) ++i;
  EXPECT_TRUE(rest.empty());
}

// Client certificates made with openssl and signed by the device CA pass the certificate leg of
// a real HAProxy; its log lines become the devices' sightings, usage and live rates.
TEST_F(LogsWeb, DeviceCertificatesThroughHAProxy) {
  FailingBackend be(9104);
  ASSERT_TRUE(be.ok());
  // The portal with its own server certificate.
  const int64_t portal = testutil::AddDeviceCertHost(*db, tmp, "portal.test", 8443, 9104, "Portal");
  ASSERT_FALSE(HasFailure());

  // Two devices whose certificates openssl signs with the device CA's key.
  auto ca = deviceca::Ensure(deviceca::DefaultDir());
  ASSERT_TRUE(ca) << ca.error().message;
  const std::string caDir = deviceca::DefaultDir();
  testutil::WriteFile(tmp / "client.ext", "extendedKeyUsage=clientAuth\n");
  struct Dev {
    std::string name, serial;
    int requests;
    int64_t person = 0, id = 0;
    std::string crt, key;
  } devs[] = {{"Anna", "5A1B2C3D4E5F60718293A4B5C6D7E8F9", 5},
              {"Bert", "6B00112233445566778899AABBCCDDEE", 3}};
  for (auto& d : devs) {
    d.crt = tmp / (d.name + ".crt");
    d.key = tmp / (d.name + ".key");
    ASSERT_EQ(
        Shell("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "
              "'/CN=" +
              d.name + " Laptop' -keyout '" + d.key + "' -out '" + tmp / "req.csr" +
              "' 2>/dev/null && openssl x509 -req -in '" + tmp / "req.csr" + "' -CA '" + caDir +
              "/ca.pem' -CAkey '" + caDir + "/ca.key' -set_serial 0x" + d.serial +
              " -days 365 -extfile '" + tmp / "client.ext" + "' -out '" + d.crt + "' 2>/dev/null"),
        0);
    store::Person person;
    person.DisplayName = d.name + " Muster";
    ASSERT_OK(store::CreatePerson(*db, person));
    ASSERT_OK(store::SetPersonHosts(*db, person.ID, {portal}));
    d.person = person.ID;
    store::DeviceCert c;
    c.Label = d.name + " Laptop";
    c.Platform = "windows";
    c.CertPEM = testutil::ReadFile(d.crt);
    auto ident = store::DeviceCertIdentity(c.CertPEM);
    ASSERT_TRUE(ident) << ident.error().message;
    ASSERT_EQ(ident->Serial, d.serial);
    c.Serial = ident->Serial;
    c.Fingerprint = ident->Fingerprint;
    c.NotAfter = clock::Now() + 24h * 365;
    c.PersonID = person.ID;
    ASSERT_OK(store::CreateDeviceCert(*db, c));
    ASSERT_OK(store::SetDeviceHosts(*db, c.ID, {portal}));
    d.id = c.ID;
  }
  ASSERT_OK(store::RebuildDeviceCertHosts(*db));
  ASSERT_OK(web_.srv->syncHAProxy());

  auto through = [&](const Dev* d) {
    std::string cmd =
        "curl -s -o /dev/null -w '%{http_code}' -m 5 --resolve portal.test:8443:127.0.0.1 "
        "--cacert '" +
        tmp / "portal.test.crt" + "'";
    if (d) cmd += " --cert '" + d->crt + "' --key '" + d->key + "'";
    cmd += " https://portal.test:8443/ > '" + tmp / "code" + "'";
    Shell(cmd);
    return testutil::ReadFile(tmp / "code");
  };
  // HAProxy takes the new configuration over: the portal refuses a client without a
  // certificate (before, nothing listens there).
  for (int i = 0; i < 300 && through(nullptr) != "403"; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(through(nullptr), "403") << peer_->Log();

  // A viewer watches the live stream while both devices send requests.
  WsClient live;
  ASSERT_TRUE(live.Open(port_, SessionCookie("viewer"), "/ws/live"));
  const auto before = clock::Now() - 1s;
  for (const auto& d : devs)
    for (int i = 0; i < d.requests; ++i) EXPECT_EQ(through(&d), "200") << d.name;

  // Each device shows in a frame while it sends.
  std::map<int64_t, nlohmann::json> moving;
  auto end = std::chrono::steady_clock::now() + 30s;
  while (moving.size() < 2 && std::chrono::steady_clock::now() < end) {
    auto f = nlohmann::json::parse(live.Read(2s), nullptr, false);
    if (!f.is_object()) continue;
    for (const auto& r : f["devices"])
      if (r["in"].get<double>() > 0) moving[r["id"].get<int64_t>()] = r;
  }
  ASSERT_EQ(moving.size(), 2u) << FileText().substr(0, 3000);
  for (const auto& d : devs) {
    const nlohmann::json& row = moving[d.id];
    EXPECT_EQ(row["label"], d.name + " Laptop");
    EXPECT_EQ(row["person"], d.name + " Muster");
    EXPECT_EQ(row["person_id"], d.person);
    EXPECT_EQ(row["host"], "portal") << row.dump();
    EXPECT_GT(row["out"].get<double>(), 0);
    EXPECT_GT(row["total_in"].get<int64_t>(), 0);
    EXPECT_GT(row["total_out"].get<int64_t>(), 0);
    EXPECT_EQ(row["active"], true);
    EXPECT_EQ(row["status"], "ok");
  }

  // Within the minute: one write per device, at its first request (sighting, event and a
  // usage row of one request).
  auto events = [&](const Dev& d) {
    auto ev = store::ListDeviceEventsForPerson(*db, d.person, before, 100);
    return ev ? *ev : std::vector<store::DeviceEvent>{};
  };
  auto requestsToday = [&](const Dev& d) -> int64_t {
    auto usage = store::ListDeviceUsage(*db, clock::Now());
    if (usage)
      for (const auto& u : *usage)
        if (u.ID == d.id) return u.RequestsToday;
    return -1;
  };
  for (const auto& d : devs) {
    ASSERT_TRUE(Eventually([&] { return events(d).size() == 1; })) << d.name;
    auto ev = events(d);
    EXPECT_EQ(ev[0].DeviceCertID, d.id);
    EXPECT_EQ(ev[0].SrcIP, "127.0.0.1");
    EXPECT_EQ(ev[0].Host, "portal");
    auto c = store::GetDeviceCert(*db, d.id);
    ASSERT_TRUE(c && *c);
    ASSERT_TRUE((*c)->LastSeen.has_value());
    EXPECT_GE(*(*c)->LastSeen, before);
    EXPECT_EQ((*c)->LastSrcIP, "127.0.0.1");
    EXPECT_EQ((*c)->LastHost, "portal");
    EXPECT_EQ(requestsToday(d), 1) << d.name;
  }
  // The rest of the minute waits for the next write; flushing (as at shutdown) adds it, once
  // the collector has read every line: a last request from another address, without a device,
  // is logged after them, so its address in the tracker says so.
  Shell(
      "curl -s -o /dev/null -m 5 --interface 127.0.0.77 --resolve portal.test:8443:127.0.0.1 "
      "--cacert '" +
      tmp / "portal.test.crt" + "' https://portal.test:8443/");
  ASSERT_TRUE(Eventually([&] {
    for (const auto& c : conns_.Snapshot())
      if (c.IP == "127.0.0.77") return true;
    return false;
  })) << FileText().substr(0, 3000);
  seen_->Flush();
  for (const auto& d : devs) {
    EXPECT_EQ(requestsToday(d), d.requests) << d.name;
    EXPECT_EQ(events(d).size(), 2u) << d.name;
  }
}

TEST_F(LogsWeb, LiveLogTailRunsOnlyWhileWatched) {
  std::string admin = SessionCookie("admin");
  auto fds = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec).string() == logFile_) ++n;
    }
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return fds() == 1; }));  // the collector's own
  {
    auto a = std::make_unique<WsClient>();
    ASSERT_TRUE(a->Open(port_, admin, "/ws/logs"));
    EXPECT_FALSE(a->Read().empty());
    EXPECT_EQ(fds(), 2);
    // Rounds of one client leaving as another joins leave the joiner receiving lines.
    for (int i = 0; i < 5; ++i) {
      auto b = std::make_unique<WsClient>();
      ASSERT_TRUE(b->Open(port_, admin, "/ws/logs"));
      a.reset();  // leaves without a close handshake, as a closed tab may
      std::this_thread::sleep_for(100ms);
      Logger("round", "line-" + std::to_string(i));
      EXPECT_FALSE(b->WaitFor("line-" + std::to_string(i)).empty()) << i;
      a = std::move(b);
    }
  }
  EXPECT_TRUE(Eventually([&] { return fds() == 1; }));
}

}  // namespace
}  // namespace dodive::api::testing
