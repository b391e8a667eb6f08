// The real binary stopped with SIGTERM while the administration domain's Let's Encrypt request
// hangs on a CA that accepts the connection and never answers (beside a real HAProxy, private
// network namespace): the request is cut off, the device last-seen times are written, the
// store is closed, and the process ends well within the unit's 30 seconds.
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

#include "api/client.h"
#include "store/certificates.h"
#include "store/db.h"
#include "store/settings.h"
#include "testutil/live_binary.h"
#include "testutil/loopback_server.h"

using namespace dodive;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Takes every connection and keeps it open without a byte in answer (not even the TLS
// handshake), until the test ends.
class SilentCA {
 public:
  SilentCA()
      : server_(0, 16, [this](int fd) {
          std::lock_guard l(mu_);
          held_.push_back(fd);
          ++accepted_;
        }) {}
  ~SilentCA() {
    server_.Stop();
    for (int fd : held_) ::close(fd);
  }
  int port() const { return server_.port(); }
  int accepted() const { return accepted_.load(); }

 private:
  std::mutex mu_;
  std::vector<int> held_;
  std::atomic<int> accepted_{0};
  testutil::LoopbackServer server_;
};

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

  SilentCA ca;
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

}  // namespace
