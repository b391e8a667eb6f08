// The real binary stopped while a Let's Encrypt request hangs on a CA that accepts the
// connection and never answers (beside a real HAProxy, private network namespace). With SIGTERM
// the request is cut off and says so, the device last-seen times are written, the store is
// closed, and the process ends well within the unit's 30 seconds; killed, the request is
// marked failed at the next start and the challenge route it opened goes.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "exec/exec.h"
#include "pki/bundle.h"
#include "store/certificates.h"
#include "store/db.h"
#include "store/proxy_hosts.h"
#include "store/settings.h"
#include "testutil/live_binary.h"
#include "testutil/loopback_server.h"
#include "testutil/silent_peer.h"

using namespace dodive;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class Shutdown : public testutil::LiveBinaryTest {
 protected:
  void Seed(store::DB& db) override {
    // A readable trust store, so the transfer gets as far as the CA's silence.
    fs::create_directories(fs::path(p.ca_bundle).parent_path());
    fs::copy_file("/etc/ssl/certs/ca-certificates.crt", p.ca_bundle,
                  fs::copy_options::overwrite_existing);
    store::LESettings le = store::DefaultLESettings();
    le.Email = "ops@example.com";
    le.CAServer = fmt::format("https://127.0.0.1:{}/directory", ca.port());
    ASSERT_TRUE(store::SaveLESettings(db, le));
  }

  testutil::SilentPeer ca;
};

TEST_F(Shutdown, SIGTERMDuringAnAdminDomainIssueAgainstASilentCA) {
  ASSERT_GT(ca.port(), 0);
  auto s = Start();
  ASSERT_TRUE(s);
  apitest::Reply r =
      Send("POST", "/settings/admin-domain",
           {CookieOf("admin"), CSRFOf("admin"), "Content-Type: application/x-www-form-urlencoded"},
           "admin_hostname=admin.test&admin_cert_mode=letsencrypt");
  ASSERT_EQ(r.status, 303) << r.body << s->Log();
  ASSERT_EQ(r.Header("Location"),
            "/settings?success=Admin-Domain+aktiviert.+Let%27s-Encrypt-Zertifikat+wird+"
            "angefordert.");
  // The issuance is under way once the CA has its connection.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (ca.accepted() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_GT(ca.accepted(), 0) << s->Log();

  // Well under the unit's 30 s (the design's bound is 15 s; the ceiling leaves a loaded host
  // its margin), where the old stop waited for the CA's 60 s transfer limit.
  ASSERT_EQ(s->Stop(SIGTERM, 25s), 0) << s->Log();
  const std::string log = s->Log();
  size_t down = log.find("Shutting down...");
  size_t flushed = log.find("shutdown: device last-seen times written");
  size_t closed = log.find("shutdown: store closed");
  ASSERT_NE(down, std::string::npos) << log;
  ASSERT_NE(flushed, std::string::npos) << log;
  ASSERT_NE(closed, std::string::npos) << log;
  EXPECT_LT(down, flushed);
  EXPECT_LT(flushed, closed);
  // The issuance ended through the stop, not its time limit, and says so.
  EXPECT_EQ(log.find("task admin-cert-issue still running"), std::string::npos) << log;
  auto db = store::DB::Open(p.db_path);
  ASSERT_TRUE(db) << db.error().message;
  auto c = store::GetCertificateByDomain(**db, "admin.test");
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->Status, "failed");
  EXPECT_NE((*c)->ErrorMessage.find("abgebrochen: der Dienst wird beendet"), std::string::npos)
      << (*c)->ErrorMessage;
}

// A site that forces HTTPS with a self-signed certificate: port 80 redirects it, and carries the
// challenge path only while an HTTP-01 request for it runs.
class Interrupted : public Shutdown {
 protected:
  void Seed(store::DB& db) override {
    Shutdown::Seed(db);
    if (HasFatalFailure()) return;
    fs::create_directories(p.haproxy_certs_dir);
    auto path = pki::Manager(p.haproxy_certs_dir).CreateSelfSigned("demo.test", 30);
    ASSERT_TRUE(path) << path.error().message;
    store::Certificate c;
    c.Domain = "demo.test";
    c.Type = "self-signed";
    c.Status = "active";
    c.Path = *path;
    c.ExpiresAt = *pki::ParseExpiry(*path);
    ASSERT_TRUE(store::UpsertCertificate(db, c));
    store::ProxyHost h;
    h.Name = "Demo";
    h.Hostnames = {"demo.test"};
    h.IsActive = true;
    h.Mode = "http";
    h.ListenAddress = "127.0.0.1";
    h.ListenPort = 8443;
    h.TLSTermination = true;
    h.ForceHTTPS = true;
    h.CertificatePath = *path;
    ASSERT_TRUE(store::CreateProxyHost(db, h));
    store::ProxyBackend b;
    b.Name = "app";
    b.Address = "127.0.0.1";
    b.Port = 9;
    ASSERT_TRUE(store::ReplaceBackends(db, h.ID, {b}));
  }
  // HAProxy's answer on port 80 to the challenge path of demo.test: 200 from the stand-in on the
  // challenge listener's port while the route leads there, 503 without it.
  static std::string ChallengePath() {
    auto r = exec::Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                        "Host: demo.test", "http://127.0.0.1/.well-known/acme-challenge/probe"});
    return r ? r->out : r.error().message;
  }
  nlohmann::json Request() {
    auto list = nlohmann::json::parse(Send("GET", "/api/certificates", {CookieOf("admin")}).body,
                                      nullptr, false);
    return list.is_array() && list.size() == 1 ? list[0].value("request", nlohmann::json())
                                               : nlohmann::json();
  }
};

TEST_F(Interrupted, ARequestCutOffByAKillOrAStopIsFailedAndItsRouteGoes) {
  ASSERT_GT(ca.port(), 0);
  // Where the challenge listener would answer: the CA is silent, so the binary never opens it.
  testutil::LoopbackServer listener(8888, 16, testutil::AnswerOK("challenge"));
  ASSERT_TRUE(listener.ok());
  auto s = Start();
  ASSERT_TRUE(s);
  EXPECT_EQ(ChallengePath(), "503");
  apitest::Reply r =
      Send("POST", "/certificates/letsencrypt",
           {CookieOf("admin"), CSRFOf("admin"), "Content-Type: application/x-www-form-urlencoded"},
           "domain=demo.test&validation_method=http");
  ASSERT_EQ(r.Header("Location"), "/certificates?success=pending") << r.body << s->Log();
  auto until = std::chrono::steady_clock::now() + 30s;
  while (ca.accepted() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_GT(ca.accepted(), 0) << s->Log();
  EXPECT_EQ(Request().value("status", ""), "pending");
  EXPECT_EQ(ChallengePath(), "200");

  ASSERT_EQ(s->Stop(SIGKILL, 30s), 128 + SIGKILL);
  auto again = Start();
  ASSERT_TRUE(again);
  auto request = Request();
  EXPECT_EQ(request.value("status", ""), "failed") << request.dump();
  EXPECT_TRUE(
      request.value("error_message", "")
          .starts_with("Abgebrochen: der Dienst wurde neu gestartet, bevor die Anfrage fertig war"))
      << request.dump();
  EXPECT_EQ(ChallengePath(), "503") << again->Log();
  // The certificate in use stayed as it was.
  auto list = nlohmann::json::parse(Send("GET", "/api/certificates", {CookieOf("admin")}).body);
  EXPECT_EQ(list[0]["type"], "self-signed");
  EXPECT_EQ(list[0]["status"], "active");

  // Stopped with SIGTERM instead, the request ends at once and says why itself.
  r = Send("POST", "/certificates/letsencrypt",
           {CookieOf("admin"), CSRFOf("admin"), "Content-Type: application/x-www-form-urlencoded"},
           "domain=demo.test&validation_method=http");
  ASSERT_EQ(r.Header("Location"), "/certificates?success=pending") << r.body << again->Log();
  until = std::chrono::steady_clock::now() + 30s;
  while (ca.accepted() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(ca.accepted(), 2) << again->Log();
  ASSERT_EQ(again->Stop(SIGTERM, 25s), 0) << again->Log();
  auto db = store::DB::Open(p.db_path);
  ASSERT_TRUE(db) << db.error().message;
  auto c = store::GetCertificateByDomain(**db, "demo.test");
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->RequestStatus, "failed");
  EXPECT_NE((*c)->RequestError.find("abgebrochen: der Dienst wird beendet"), std::string::npos)
      << (*c)->RequestError;
  EXPECT_EQ((*c)->Type, "self-signed");
}

}  // namespace
