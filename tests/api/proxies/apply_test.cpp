/*
 * Checks what an apply gathers from the store and hands to the HAProxy manager, using a fake
 * manager that records each deploy instead of a running HAProxy. The tests write rows and
 * settings, call syncHAProxy and then compare the recorded hosts and revocations, or the error and
 * an empty deploy list. Three helper results are also tested directly: the generated
 * administration host, the ACME route flag per host, and the warnings written to the log. The last
 * test runs two applies in parallel threads to pin down their order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fixture.h"
#include "log/log.h"
#include "store/certificates.h"
#include "store/device_certs.h"
#include "store/persons.h"
#include "store/settings.h"

namespace dodive::api::testing {
namespace {

TEST_F(ApplyTest, WithoutManagerNothingIsRead) {
  Applier a(*db, nullptr, {});
  auto st = a.syncHAProxy();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "kein HAProxy-Manager verfügbar");
}

// No hosts is a valid state and not a reason to skip the deploy; otherwise removing the last host
// would never reach HAProxy.
TEST_F(ApplyTest, EmptyStoreStillDeploys) {
  Applier a(*db, &fake, {});
  ASSERT_OK(a.syncHAProxy());
  ASSERT_EQ(fake.deploys.size(), 1u);
  EXPECT_TRUE(fake.deploys[0].hosts.empty());
}

// The hosts are created as zeta, then alpha, so alpha coming first shows that the order follows
// the name and not the insertion.
TEST_F(ApplyTest, ActiveHostsWithServersByName) {
  addHost("zeta");
  addHost("alpha");
  addHost("off", /*active=*/false);
  Applier a(*db, &fake, {});
  ASSERT_OK(a.syncHAProxy());
  const auto& hosts = fake.deploys.at(0).hosts;
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0].Name, "alpha");
  EXPECT_EQ(hosts[1].Name, "zeta");
  ASSERT_EQ(hosts[0].Backends.size(), 1u);
  EXPECT_EQ(hosts[0].Backends[0].Port, 8001);
}

TEST_F(ApplyTest, UnreadableServersFailTheApply) {
  addHost("alpha");
  // With the table renamed, the hosts can still be read but their servers cannot. The apply has to
  // stop there, since going on would deploy alpha without servers.
  ASSERT_OK(db->Exec("ALTER TABLE proxy_backends RENAME TO proxy_backends_gone"));
  Applier a(*db, &fake, {});
  EXPECT_FALSE(a.syncHAProxy());
  EXPECT_TRUE(fake.deploys.empty());
}

TEST_F(ApplyTest, FailedAssignmentRebuildIsNamedAndNothingDeployed) {
  addHost("alpha");
  ASSERT_OK(db->Exec("ALTER TABLE device_cert_hosts RENAME TO device_cert_hosts_gone"));
  Applier a(*db, &fake, {});
  auto st = a.syncHAProxy();
  ASSERT_FALSE(st);
  // The prefix tells which step failed; the database error follows it, so only the start is
  // compared.
  EXPECT_TRUE(st.error().message.starts_with("Zuweisungen aufbauen: ")) << st.error().message;
  EXPECT_TRUE(fake.deploys.empty());
}

TEST_F(ApplyTest, AdministrationHostOnlyWithHTTPSAndItsBundle) {
  addHost("alpha");
  // The values are untidy on purpose: the host name must come out trimmed and the list split at
  // the comma without the blank. The switch is given as "true" here and as "1" further down, and
  // both count as on.
  ASSERT_OK(store::setSettings(*db, {{"admin_hostname", " admin.example.org "},
                                     {"admin_https_enabled", "true"},
                                     {"admin_allowed_cidrs", "10.0.0.0/8, 192.168.1.5"}}));
  Applier a(*db, &fake, {"", 9443, true});
  EXPECT_FALSE(a.adminProxyHostIfReady()) << "no bundle yet";

  // The bundle is looked up as host name plus ".pem". The content "x" is enough, so its presence
  // alone decides at this stage.
  testutil::WriteFile(paths::Get().haproxy_certs_dir + "/admin.example.org.pem", "x");
  ASSERT_OK(a.syncHAProxy());
  const auto& hosts = fake.deploys.back().hosts;
  ASSERT_EQ(hosts.size(), 2u);
  const auto& adm = hosts.back();
  EXPECT_EQ(adm.Name, "system-admin-ui");
  EXPECT_EQ(adm.Hostnames, std::vector<std::string>{"admin.example.org"});
  EXPECT_EQ(adm.ListenPort, 443);
  EXPECT_TRUE(adm.TLSTermination && adm.ForceHTTPS && adm.WebSocketEnabled);
  EXPECT_EQ(adm.AllowedCIDRs, (std::vector<std::string>{"10.0.0.0/8", "192.168.1.5"}));
  EXPECT_EQ(adm.HealthCheckPath, "/healthz");
  EXPECT_EQ(adm.HealthCheckExpect, "200-399");
  EXPECT_FALSE(adm.EnrollExempt);
  ASSERT_EQ(adm.Backends.size(), 1u);
  EXPECT_EQ(adm.Backends[0].Name, "dodi_ve");
  EXPECT_EQ(adm.Backends[0].Address, "127.0.0.1");
  EXPECT_EQ(adm.Backends[0].Port, 9443);
  EXPECT_TRUE(adm.Backends[0].UseSSL);
  EXPECT_FALSE(adm.Backends[0].SSLVerify);

  // The same Applier sees the new value, so the settings have to be read on each call and not kept
  // from construction.
  ASSERT_OK(store::SetSetting(*db, "device_enroll_external", "1"));
  EXPECT_TRUE(a.adminProxyHostIfReady()->EnrollExempt);

  // Switched off, an invalid name, or no direct port: no administration host.
  ASSERT_OK(store::SetSetting(*db, "admin_https_enabled", "0"));
  EXPECT_FALSE(a.adminProxyHostIfReady());
  ASSERT_OK(
      store::setSettings(*db, {{"admin_https_enabled", "1"}, {"admin_hostname", "bad name"}}));
  EXPECT_FALSE(a.adminProxyHostIfReady());
  // Back to a working state: this shows the two refusals above came from the settings, and leaves
  // port 0 as the reason for the next one.
  ASSERT_OK(store::SetSetting(*db, "admin_hostname", "admin.example.org"));
  EXPECT_TRUE(a.adminProxyHostIfReady());
  Applier noPort(*db, &fake, {"127.0.0.1", 0, false});
  EXPECT_FALSE(noPort.adminProxyHostIfReady());
}

TEST(MarkACMERoutes, ByPathThenByName) {
  auto cert = [](std::string dom, std::string type, std::string method, std::string path) {
    store::Certificate c;
    c.Domain = dom;
    c.Type = type;
    c.ValidationMethod = method;
    c.Path = path;
    return c;
  };
  CertIndex idx;
  for (auto c : {cert("custom.example.org", "custom", "", "/etc/haproxy/certs/upload.pem"),
                 cert("dns.example.org", "letsencrypt", "dns", ""),
                 cert("http.example.org", "letsencrypt", "http", ""),
                 cert("Self.Example.org", "self-signed", "", "")}) {
    // The index has two kinds of key: "path:" plus the bare file name, here "path:upload.pem", and
    // "dom:" plus the domain in lower case. markACMERoutes must build its lookups the same way or
    // it finds nothing.
    if (!c.Path.empty()) idx["path:" + c.Path.substr(c.Path.rfind('/') + 1)] = c;
    std::string d = c.Domain;
    for (auto& ch : d) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    idx["dom:" + d] = c;
  }
  // The path is tried first, then the names in order, and the first certificate found decides. In
  // the last row nowhere.pem is not indexed, http.example.org is found and uses HTTP-01, so the
  // result is false although dns.example.org alone would give true.
  struct Case {
    std::string path;
    std::vector<std::string> names;
    bool want;
  } cases[] = {
      {"/other/dir/upload.pem", {"nothing.example.org"}, true},  // base name of a custom file
      {"", {"x.example.org", "dns.example.org"}, true},          // second name, DNS-01
      {"", {"http.example.org"}, false},                         // HTTP-01 keeps the route
      {"", {"SELF.example.org"}, true},                          // names compared in lower case
      {"", {"unknown.example.org"}, false},
      {"/nowhere.pem", {"http.example.org", "dns.example.org"}, false},  // first hit wins
  };
  for (const auto& c : cases) {
    std::vector<store::ProxyHost> hosts(1);
    hosts[0].CertificatePath = c.path;
    hosts[0].Hostnames = c.names;
    markACMERoutes(hosts, idx);
    EXPECT_EQ(hosts[0].SkipACMERoute, c.want) << c.path << " " << c.names[0];
  }
}

TEST_F(ApplyTest, RevocationsAndSerials) {
  // The clock is fixed before any certificate exists, so that revocation times and expiry are
  // measured against the same known noon.
  clock::FakeClock fc(clock::FromUTC(2026, 3, 1, 12, 0, 0));
  clock::ScopedClock sc(fc);
  auto h = addHost("alpha");
  auto dev = [&](std::string serial, clock::TimePoint notAfter) {
    store::DeviceCert d;
    d.Label = serial;
    d.Platform = "ios";
    d.Serial = serial;
    // 63 zeros plus the last character of the serial give each certificate its own 64-digit
    // fingerprint, ending in 1, 2 or 3.
    d.Fingerprint = "sha256:" + std::string(63, '0') + serial.substr(serial.size() - 1);
    d.CertPEM = "pem";
    d.NotAfter = notAfter;
    auto st = store::CreateDeviceCert(*db, d);
    EXPECT_TRUE(st.has_value()) << st.error().message;
    return d;
  };
  auto future = clock::Now() + std::chrono::hours(24 * 365);
  auto granted = dev("0A1", future);
  ASSERT_OK(store::SetDeviceHosts(*db, granted.ID, {h.ID}));
  auto revoked = dev("0A2", future);
  ASSERT_OK(store::RevokeDeviceCert(*db, revoked.ID));
  auto old = dev("0A3", clock::Now() - std::chrono::hours(1));
  ASSERT_OK(store::RevokeDeviceCert(*db, old.ID));

  // Moves the apply to 12:05, so the expected 12:00 can only be the stored time of the revocation
  // and not the time of the deploy.
  fc.Advance(std::chrono::minutes(5));
  Applier a(*db, &fake, {});
  ASSERT_OK(a.syncHAProxy());
  const auto& d = fake.deploys.at(0);
  ASSERT_EQ(d.revocations.size(), 1u) << "an expired revoked certificate is left out";
  EXPECT_EQ(d.revocations[0].Serial, "0A2");
  EXPECT_EQ(d.revocations[0].At, clock::FromUTC(2026, 3, 1, 12, 0, 0));
  EXPECT_EQ(d.hosts.at(0).DeviceCertSerials, std::vector<std::string>{"0A1"});
}

TEST_F(ApplyTest, WarningsAreLoggedAlsoWhenTheDeployFails) {
  fake.warnings = {"host \"a\": cert \"x\" not found, falling back to hostname lookup", "zwei"};
  // The deploy returns warnings and an error together. The warnings must be logged before the
  // error ends the apply, and the error text is passed on unchanged.
  fake.failWith = "haproxy -c: broken";
  log::Capture cap;
  Applier a(*db, &fake, {});
  auto st = a.syncHAProxy();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "haproxy -c: broken");
  EXPECT_TRUE(cap.Contains("WARN: HAProxy deploy: host \"a\": cert \"x\" not found"));
  EXPECT_TRUE(cap.Contains("WARN: HAProxy deploy: zwei"));
}

// Two applies at once: the later change is always the last one deployed, and deploys never
// overlap, because an apply holds its lock from gathering to the end of its deploy.
TEST_F(ApplyTest, ConcurrentAppliesDeployTheNewestStateLast) {
  addHost("a0");
  Applier a(*db, &fake, {});
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<bool> firstEntered{false};
  fake.hook = [&](const std::vector<store::ProxyHost>&) {
    // fetch_add returns the count before the increment, so anything but 0 means another deploy is
    // still in the hook. The sleep keeps the first one there while the second apply starts.
    if (inside.fetch_add(1) != 0) overlap = true;
    firstEntered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    inside.fetch_sub(1);
  };
  std::thread t1([&] { EXPECT_TRUE(a.syncHAProxy()); });
  while (!firstEntered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Added only once the first apply is inside its deploy and has gathered its hosts; any earlier
  // and the first deploy could already contain a1, breaking the expected counts of 1 and 2.
  addHost("a1");
  // A second Applier on the same database and manager: the lock must be shared between instances,
  // as one held per object would let the two deploys overlap.
  std::thread t2([&] { EXPECT_TRUE(Applier(*db, &fake, {}).syncHAProxy()); });
  t1.join();
  t2.join();
  EXPECT_FALSE(overlap);
  ASSERT_EQ(fake.deploys.size(), 2u);
  EXPECT_EQ(fake.deploys[0].hosts.size(), 1u);
  EXPECT_EQ(fake.deploys[1].hosts.size(), 2u);
}

}  // namespace
}  // namespace dodive::api::testing
