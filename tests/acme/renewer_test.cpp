// The daily renewer's pass with a fake clock and stand-in renewals (self-signed ones are real).
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "acme/renewer.h"
#include "clock/clock.h"
#include "log/log.h"
#include "pki/bundle.h"
#include "store/settings.h"
#include "testutil/testutil.h"
#include "textfmt/textfmt.h"

namespace dodive::acme {
namespace {

using namespace std::chrono_literals;

struct CountingReloader : HAProxyReloader {
  int calls = 0;
  std::string fail;  // the cause a reload fails with; empty: it succeeds
  Status Reload() override {
    ++calls;
    if (!fail.empty()) return Err(fail);
    return Ok();
  }
};

class RenewerPass : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::DB::Open(tmp / "dodive.db");
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
    manager_ = std::make_unique<Manager>(tmp / "certs");
    renewer_ = NewRenewer(*db_, *manager_, &reloader_, 24h, 30 * 24h);
    RenewOps ops;
    ops.issueHTTP = [this](const auto& names, const IssueOptions&, const std::string& target) {
      calls_.push_back("http " + names.front() + " -> " + target);
      return fail_ ? Status(Err("CA sagt nein")) : writeBundle(names, target);
    };
    ops.issueDNS = [this](const auto& names, const std::string& provider, const auto& creds,
                          const IssueOptions&, const std::string& target) {
      calls_.push_back("dns " + provider + " " + creds.at("CF_Token") + " " + names.front() +
                       " -> " + target);
      return fail_ ? Status(Err("CA sagt nein")) : writeBundle(names, target);
    };
    ops.selfSigned = [this](const auto& names, int days, const std::string& target) -> Status {
      calls_.push_back("self " + names.front() + " " + std::to_string(days) + " -> " + target);
      auto made = manager_->Bundles().CreateSelfSignedMulti(names, days, target);
      if (!made) return std::unexpected(made.error());
      if (after_self_) after_self_(names.front());
      return Ok();
    };
    renewer_->SetOps(ops);
  }
  Status writeBundle(const std::vector<std::string>& names, const std::string& target) {
    auto made = manager_->Bundles().CreateSelfSignedMulti(names, 90, target);
    if (!made) return std::unexpected(made.error());
    if (remove_after_) std::filesystem::remove(target);
    return Ok();
  }
  // A record with a real bundle of `days` days (none when days is 0).
  store::Certificate Add(const std::string& domain, const std::string& type, int days,
                         std::optional<clock::TimePoint> stored = std::nullopt,
                         const std::string& file = "") {
    store::Certificate c;
    c.Domain = domain;
    c.Type = type;
    c.Status = "active";
    if (days > 0) {
      auto path = manager_->Bundles().CreateSelfSignedMulti({domain}, days, file);
      EXPECT_TRUE(path);
      c.Path = *path;
    } else if (!file.empty()) {
      c.Path = file;
    }
    c.ExpiresAt = stored;
    if (type == "letsencrypt") {
      c.ValidationMethod = "dns";
      c.DNSProvider = "dns_cf";
      c.DNSCredentials = R"({"CF_Token":"t0k"})";
    }
    EXPECT_TRUE(store::UpsertCertificate(*db_, c));
    return c;
  }
  store::Certificate Get(const std::string& domain) {
    return **store::GetCertificateByDomain(*db_, domain);
  }

  testutil::TempDir tmp;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<Manager> manager_;
  CountingReloader reloader_;
  std::unique_ptr<Renewer> renewer_;
  std::vector<std::string> calls_;
  bool fail_ = false, remove_after_ = false;
  std::function<void(const std::string& name)> after_self_;  // after a self-signed renewal
};

TEST_F(RenewerPass, DueRecordsByTypeAndOneReload) {
  auto le = store::DefaultLESettings();
  le.AutoRenew = false;
  ASSERT_TRUE(store::SaveLESettings(*db_, le));
  Add("none.test", "self-signed", 0);              // neither path nor expiry: untouched
  auto self = Add("self.test", "self-signed", 5);  // due, renewed although auto-renew is off
  auto up = Add("up.test", "custom", 5);           // due upload: reported only
  Add("fresh.test", "self-signed", 300);           // not due
  Add("le.test", "letsencrypt", 5);                // due, auto-renew off: reported only
  clock::FakeClock fake(clock::Now());
  clock::ScopedClock scoped(fake);
  log::Capture cap;
  EXPECT_EQ(renewer_->runOnce(), 1);
  EXPECT_EQ(calls_, (std::vector<std::string>{"self self.test 3650 -> " + self.Path}));
  EXPECT_EQ(reloader_.calls, 1);
  EXPECT_TRUE(cap.Contains("[renewer] 1 cert(s) renewed — reloading HAProxy"));
  EXPECT_TRUE(cap.Contains("[renewer] HAProxy reloaded — new certificates are now active"));
  EXPECT_TRUE(cap.Contains("[renewer] up.test läuft am " +
                           textfmt::FormatUTC(*Get("up.test").ExpiresAt, "%Y-%m-%d") +
                           " ab — hochgeladenes Zertifikat, muss von Hand ersetzt werden"));
  EXPECT_TRUE(cap.Contains("[renewer] le.test läuft am "));
  EXPECT_TRUE(cap.Contains("Auto-Erneuerung ist jedoch abgeschaltet"));
  EXPECT_FALSE(cap.Contains("none.test"));
  auto s = Get("self.test");
  EXPECT_EQ(s.Status, "active");
  EXPECT_GT(*s.ExpiresAt, clock::Now() + 3000 * 24h);
  EXPECT_EQ(s.LastRenewedAt, fake.Now());
  (void)up;

  // With auto-renew on, three due records give one reload with the count 3; the DNS-01 record
  // gets its provider and opened credentials and renews into its own file.
  le.AutoRenew = true;
  ASSERT_TRUE(store::SaveLESettings(*db_, le));
  calls_.clear();
  Add("a.test", "self-signed", 2);
  Add("b.test", "self-signed", 3);
  log::Capture cap2;
  EXPECT_EQ(renewer_->runOnce(), 3);
  EXPECT_EQ(reloader_.calls, 2);
  EXPECT_TRUE(cap2.Contains("[renewer] 3 cert(s) renewed — reloading HAProxy"));
  EXPECT_EQ(calls_[2], "dns dns_cf t0k le.test -> " + Get("le.test").Path);
  // A pass with nothing due does not reload.
  EXPECT_EQ(renewer_->runOnce(), 0);
  EXPECT_EQ(reloader_.calls, 2);
}

TEST_F(RenewerPass, WindowBoundaryAndExpiryCorrections) {
  auto c = Add("edge.test", "self-signed", 40);
  auto exp = *pki::ParseExpiry(c.Path);
  clock::FakeClock fake(exp - 30 * 24h - 1s);
  clock::ScopedClock scoped(fake);
  {
    log::Capture cap;
    EXPECT_EQ(renewer_->runOnce(), 0);  // ends a second after the window
    // The stored expiry was absent: corrected from the file, whether due or not.
    EXPECT_TRUE(
        cap.Contains("[renewer] edge.test: gespeichertes Ablaufdatum — weicht von der "
                     "Datei ab (" +
                     textfmt::FormatRFC3339(exp) + ") — korrigiert"));
    EXPECT_EQ(Get("edge.test").ExpiresAt, exp);
  }
  fake.Set(exp - 30 * 24h);
  EXPECT_EQ(renewer_->runOnce(), 1);  // exactly 30 days: due

  // A missing file: judged by the stored expiry, the line logged on every pass.
  Add("gone.test", "self-signed", 0, clock::Now() + 400 * 24h, tmp / "certs/gone.pem");
  for (int i = 0; i < 2; ++i) {
    log::Capture cap;
    renewer_->runOnce();
    EXPECT_TRUE(cap.Contains("[renewer] gone.test: Zertifikatsdatei " + tmp / "certs/gone.pem" +
                             " nicht lesbar"));
  }
  EXPECT_EQ(calls_.size(), 1u);
}

TEST_F(RenewerPass, FailuresKeepTheCorrectedExpiry) {
  auto c = Add("le.test", "letsencrypt", 5, clock::Now() + 900 * 24h);  // stored value is wrong
  auto fileExp = *pki::ParseExpiry(c.Path);
  fail_ = true;
  log::Capture cap;
  EXPECT_EQ(renewer_->runOnce(), 0);
  EXPECT_TRUE(cap.Contains("[renewer] le.test renewal failed: CA sagt nein"));
  auto got = Get("le.test");
  EXPECT_EQ(got.Status, "failed");
  EXPECT_EQ(got.ErrorMessage, "CA sagt nein");
  EXPECT_EQ(got.ExpiresAt, fileExp);
  EXPECT_EQ(reloader_.calls, 0);

  // Renewed, but the file is unreadable afterwards: counted for the reload, record unchanged.
  fail_ = false;
  remove_after_ = true;
  log::Capture cap2;
  EXPECT_EQ(renewer_->runOnce(), 1);
  EXPECT_TRUE(cap2.Contains("[renewer] le.test renewed but ParseExpiry failed: "));
  EXPECT_EQ(reloader_.calls, 1);
  EXPECT_EQ(Get("le.test").Status, "failed");
}

// The pass puts what it renewed in force together. A reload that fails puts every new bundle
// back and records each renewal as failed with the reason; a bundle replaced while the pass ran
// (an upload over it) is left to what replaced it and recorded by nobody here.
TEST_F(RenewerPass, OneReloadPutsThePassInForceOrEveryBundleBack) {
  auto a = Add("a.test", "self-signed", 5);
  auto b = Add("b.test", "self-signed", 5);
  const std::string oldA = testutil::ReadFile(a.Path), oldB = testutil::ReadFile(b.Path);
  reloader_.fail = "Port 8443 belegt";
  {
    log::Capture cap;
    EXPECT_EQ(renewer_->runOnce(), 0);
    EXPECT_EQ(reloader_.calls, 1);
    EXPECT_TRUE(cap.Contains("[renewer] 2 cert(s) renewed — reloading HAProxy"));
    EXPECT_TRUE(cap.Contains("[renewer] HAProxy reload after renewal failed: "));
    const std::string why =
        "HAProxy neu laden fehlgeschlagen, das bisherige Zertifikat bleibt in Kraft: Port 8443 "
        "belegt";
    for (const auto& [c, old] : {std::pair{a, oldA}, std::pair{b, oldB}}) {
      EXPECT_EQ(testutil::ReadFile(c.Path), old) << c.Domain;
      auto got = Get(c.Domain);
      EXPECT_EQ(got.Status, "failed") << c.Domain;
      EXPECT_EQ(got.ErrorMessage, why) << c.Domain;
      EXPECT_EQ(got.ExpiresAt, *pki::ParseExpiry(c.Path)) << c.Domain;
      EXPECT_EQ(got.LastRenewedAt, c.LastRenewedAt) << c.Domain;
      EXPECT_TRUE(cap.Contains("[renewer] " + c.Domain + " renewal failed: " + why)) << c.Domain;
    }
  }

  // An upload replaces a.test's new bundle while b.test renews: only b.test goes in force.
  reloader_.fail.clear();
  std::string uploaded;
  after_self_ = [&](const std::string& name) {
    if (name != "b.test") return;
    ASSERT_TRUE(manager_->Bundles().CreateSelfSignedMulti({"a.test"}, 200, a.Path));
    uploaded = testutil::ReadFile(a.Path);
  };
  log::Capture cap;
  EXPECT_EQ(renewer_->runOnce(), 1);
  EXPECT_EQ(reloader_.calls, 2);
  EXPECT_TRUE(cap.Contains("[renewer] 1 cert(s) renewed — reloading HAProxy"));
  EXPECT_TRUE(
      cap.Contains("[renewer] a.test: Erneuerung nicht übernommen: die Zertifikatsdatei "
                   "wurde inzwischen ersetzt"));
  EXPECT_EQ(testutil::ReadFile(a.Path), uploaded);
  EXPECT_EQ(Get("a.test").Status, "failed");
  EXPECT_NE(testutil::ReadFile(b.Path), oldB);
  EXPECT_EQ(Get("b.test").Status, "active");
  EXPECT_EQ(Get("b.test").ExpiresAt, *pki::ParseExpiry(b.Path));
}

TEST_F(RenewerPass, StopDuringTheFirstWaitEndsWithoutAPass) {
  Add("self.test", "self-signed", 5);
  std::thread t([this] { renewer_->loop(); });
  std::this_thread::sleep_for(50ms);
  renewer_->Stop();
  t.join();
  EXPECT_TRUE(calls_.empty());
}

}  // namespace
}  // namespace dodive::acme
