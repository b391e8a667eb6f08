// The backend alert end to end: a real HAProxy (own network namespace) whose only backend
// server goes down and comes back, the metrics collector sampling it, the alert evaluator
// with the rule and the mail server saved through the notifications page, and the alert and
// the all-clear arriving as mails at a real local SMTP server (aiosmtpd).
#include <chrono>
#include <optional>
#include <thread>

#include "alert/evaluator.h"
#include "alert/smtp_peer.h"
#include "alert/source.h"
#include "api/proxies/loopback.h"
#include "monitor/collector.h"
#include "store/proxy_hosts.h"
#include "testutil/live_web.h"

namespace dodive::api::testing {
namespace {

using namespace std::chrono_literals;
using apitest::Reply;

class BackendAlert : public testutil::LiveWebTest {
 protected:
  // The server states of backend "shop" in the collector's newest sample.
  std::optional<std::string> ShopServer(monitor::Collector& c) {
    auto snap = c.Latest();
    if (!snap) return std::nullopt;
    auto view = alert::ViewOf(*snap);
    for (const auto& b : view.Backends) {
      if (b.DisplayName == "shop" && !b.ServerStatus.empty()) return b.ServerStatus[0];
    }
    return std::nullopt;
  }
  bool WaitServer(monitor::Collector& c, const std::string& prefix, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto st = ShopServer(c);
      if (st && st->starts_with(prefix)) return true;
      std::this_thread::sleep_for(250ms);
    }
    return false;
  }
  static bool WaitMails(const testutil::SmtpPeer& p, int n) {
    for (int i = 0; i < 600 && p.Count() < n; ++i) std::this_thread::sleep_for(50ms);
    return p.Count() >= n;
  }
};

TEST_F(BackendAlert, DownThenUpSendsAlertAndAllClear) {
  auto backend = std::make_optional<TinyBackend>(9101, "shop");
  ASSERT_TRUE(backend->ok());
  ASSERT_NO_FATAL_FAILURE(ServeShop(9101));

  testutil::SmtpPeer smtp(tmp.str() + "/mail", {});
  ASSERT_GT(smtp.port(), 0);
  // The administrator's road: the mail server and the rules through the page's forms.
  Reply r =
      PostForm("/settings/alerts/smtp", "host=127.0.0.1&port=" + std::to_string(smtp.port()) +
                                            "&from=proxy%40example.test&to=ops%40example.test");
  ASSERT_EQ(r.status, 303);
  ASSERT_EQ(r.Header("Location"), "/settings/alerts?success=SMTP-Server+gespeichert");
  r = PostForm("/settings/alerts/rules",
               "backend_down_enabled=on&cert_expiry_days=14&cpu_threshold=90&ram_threshold=90"
               "&disk_threshold=90&handshake_threshold=100&sustain_seconds=0&cooldown_minutes=0");
  ASSERT_EQ(r.status, 303);
  ASSERT_EQ(r.Header("Location").find("error"), std::string::npos) << r.Header("Location");

  monitor::Collector collector(mgr_.get(), db.get(), nullptr, monitor::MakeCadence(500ms, 5s));
  collector.Start();
  alert::Evaluator eval(*db, alert::FromCollector(collector));
  ASSERT_TRUE(WaitServer(collector, "UP", 30s)) << ShopServer(collector).value_or("no sample");
  eval.evaluate(clock::Now());
  EXPECT_EQ(smtp.Count(), 0) << "all up: nothing to say";

  backend.reset();  // the server goes away; HAProxy's checks mark it down
  ASSERT_TRUE(WaitServer(collector, "DOWN", 60s)) << ShopServer(collector).value_or("no sample");
  eval.evaluate(clock::Now());
  ASSERT_TRUE(WaitMails(smtp, 1));
  auto down = smtp.Parsed(1);
  EXPECT_EQ(down["subject"], "[DODI-VE ALERT] Backend \"shop\" ist DOWN");
  EXPECT_EQ(down["to"], "ops@example.test");
  eval.evaluate(clock::Now());  // still down: no second mail
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(smtp.Count(), 1);

  backend.emplace(9101, "shop");
  ASSERT_TRUE(backend->ok());
  ASSERT_TRUE(WaitServer(collector, "UP", 60s)) << ShopServer(collector).value_or("no sample");
  eval.evaluate(clock::Now());
  ASSERT_TRUE(WaitMails(smtp, 2));
  auto up = smtp.Parsed(2);
  EXPECT_EQ(up["subject"], "[DODI-VE OK] Behoben: Backend \"shop\" ist DOWN");
  eval.Stop();
  collector.Stop();
}

}  // namespace
}  // namespace dodive::api::testing
