/*
 * Checks that hosts and their servers survive the way into the database and back, and what is
 * refused or removed on the way. FullHost builds a record with distinct values, OneFlag sets its
 * switches, and whole records are compared through their JSON form, so a field missing from the
 * JSON is not covered by that comparison. The list test writes odd column values by SQL to pin how
 * they are read. The last tests cover replacing servers as one unit and what deleting a host takes
 * with it.
 */
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "store/proxy_hosts.h"

namespace dodive::store {
namespace {

using testing::StoreTest;

// Every text and number field differs from its default and from every other field.
ProxyHost FullHost(const std::string& name) {
  // IsActive and the other switches keep their defaults here; tests that care set them afterwards.
  ProxyHost h;
  h.Name = name;
  h.Hostnames = {name + ".example.org", "www." + name + ".example.org"};
  h.Mode = "tcp";
  h.ListenAddress = "192.0.2.7";
  h.ListenPort = 8443;
  h.CertificatePath = "/etc/haproxy/certs/" + name + ".pem";
  h.BalanceAlgorithm = "leastconn";
  h.Description = "Beschreibung " + name;
  h.AllowedCIDRs = {"10.0.0.0/8", "2001:db8::/32"};
  h.ServerTimeoutSeconds = 91;
  h.QueueTimeoutSeconds = 17;
  h.HSTSDays = 365;
  h.MailCertPath = "/var/lib/mail/" + name + ".pem";
  h.CustomConfig = "http-request set-header X-Test " + name;
  h.MaxUploadMB = 250;
  h.HealthCheckType = "http";
  h.HealthCheckPath = "/healthz";
  h.HealthCheckExpect = "204";
  return h;
}

using BoolField = bool ProxyHost::*;
// A new switch on ProxyHost has to be added here to be covered; the number of entries also sets
// how many hosts the round-trip test creates.
constexpr BoolField kBools[] = {
    &ProxyHost::IsActive,
    &ProxyHost::ForceHTTPS,
    &ProxyHost::TLSTermination,
    &ProxyHost::NTLMPassthrough,
    &ProxyHost::WebSocketEnabled,
    &ProxyHost::SecurityHeaders,
    &ProxyHost::ForwardedHeaders,
    &ProxyHost::ForwardedForOverwrite,
    &ProxyHost::MailSendProxy,
    &ProxyHost::CacheEnabled,
    &ProxyHost::CacheImmutable,
    &ProxyHost::DeviceCertAccess,
    &ProxyHost::DeviceCertAutoAssign,
};

// Only the i-th flag set, so that two flags swapped between columns show up.
void OneFlag(ProxyHost& h, size_t i) {
  for (size_t k = 0; k < std::size(kBools); ++k) h.*kBools[k] = (k == i);
}

TEST_F(StoreTest, ProxyHostRoundTripsEveryColumn) {
  for (size_t i = 0; i < std::size(kBools); ++i) {
    auto h = FullHost("host" + std::to_string(i));
    OneFlag(h, i);
    ASSERT_OK(CreateProxyHost(*db, h));
    ASSERT_GT(h.ID, 0);
    EXPECT_NE(h.CreatedAt, clock::TimePoint{});
    auto got = GetProxyHost(*db, h.ID);
    ASSERT_OK(got);
    ASSERT_TRUE(got->has_value());
    // h can be compared directly because CreateProxyHost has put the new ID and the creation time
    // into it.
    EXPECT_EQ(nlohmann::json(**got), nlohmann::json(h)) << "flag " << i;

    // Update: every writable column changes, again with one flag.
    auto u = FullHost("renamed" + std::to_string(i));
    u.ID = h.ID;
    u.Mode = "http";
    u.ListenPort = 9000 + static_cast<int64_t>(i);
    u.HealthCheckType = "tcp";
    // Moves the flag to the next column, so the old one must be cleared and another set; the last
    // round wraps from 12 to 0.
    OneFlag(u, (i + 1) % std::size(kBools));
    ASSERT_OK(UpdateProxyHost(*db, u));
    got = GetProxyHost(*db, h.ID);
    ASSERT_OK(got);
    // u was built by hand and has no times of its own, so the stored ones are taken over before
    // the comparison.
    u.CreatedAt = (*got)->CreatedAt;
    u.UpdatedAt = (*got)->UpdatedAt;
    EXPECT_EQ(nlohmann::json(**got), nlohmann::json(u)) << "flag " << i;
  }
  // The dormant columns are always written with their fixed values.
  EXPECT_EQ(Count("proxy_hosts", "mtls_enabled = 0 AND access_logic = 'and'"),
            static_cast<int64_t>(std::size(kBools)));
}

TEST_F(StoreTest, ProxyHostListsAndDecoding) {
  auto b = FullHost("b");
  b.IsActive = false;
  auto a = FullHost("a");
  auto upper = FullHost("Z");
  // Created as b, a, Z, so the list order below cannot come from the ids.
  for (auto* h : {&b, &a, &upper}) ASSERT_OK(CreateProxyHost(*db, *h));

  // Stored lists that read as empty; health-check texts that read as their defaults.
  Sql("UPDATE proxy_hosts SET hostnames = 'null', allowed_cidrs = '', health_check_type = 'HTTP', "
      "health_check_path = '', health_check_expect = '' WHERE name = 'a'");
  // Together with 'null' and the empty text above, this covers three empty or unreadable forms of
  // a list; each reads as an empty list instead of failing the query.
  Sql("UPDATE proxy_hosts SET hostnames = '', allowed_cidrs = 'not json', "
      "health_check_type = '' WHERE name = 'b'");

  auto all = ListProxyHosts(*db);
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Name, "Z");  // byte order
  EXPECT_EQ((*all)[1].Name, "a");
  EXPECT_EQ((*all)[2].Name, "b");
  for (size_t i = 1; i < 3; ++i) {
    const auto& h = (*all)[i];
    EXPECT_TRUE(h.Hostnames.empty());
    EXPECT_TRUE(h.AllowedCIDRs.empty());
    // The stored 'HTTP' is not matched to "http" but read as the default, as is the empty text.
    EXPECT_EQ(h.HealthCheckType, "tcp");
    // An empty host name list stays in the JSON as [], while a host without servers has no
    // backends key at all.
    EXPECT_EQ(nlohmann::json(h)["hostnames"], nlohmann::json::array());
    EXPECT_FALSE(nlohmann::json(h).contains("backends"));
  }
  EXPECT_EQ((*all)[1].HealthCheckPath, "/");
  EXPECT_EQ((*all)[1].HealthCheckExpect, "200-499");
  EXPECT_EQ((*all)[0].HealthCheckType, "http");

  auto active = ListActiveProxyHosts(*db);
  ASSERT_OK(active);
  ASSERT_EQ(active->size(), 2u);
  EXPECT_EQ((*active)[0].Name, "Z");
  EXPECT_EQ((*active)[1].Name, "a");
  // The active list reads its columns in place; every field reads as a host read as a row
  // does, also for odd stored values (escaped list text, text in a number column, the other
  // stored time form).
  Sql(R"(UPDATE proxy_hosts SET hostnames = '["\u00e4.example", "b\"c"]', listen_port = 'x8',
         max_upload_mb = '12', created_at = '2026-01-02T03:04:05Z' WHERE name = 'Z')");
  active = ListActiveProxyHosts(*db);
  ASSERT_OK(active);
  ASSERT_EQ(active->size(), 2u);
  EXPECT_EQ((*active)[0].Hostnames, (std::vector<std::string>{"\xc3\xa4.example", "b\"c"}));
  // Text that is no number reads as 0, while '12' in the next field still gives 12.
  EXPECT_EQ((*active)[0].ListenPort, 0);
  EXPECT_EQ((*active)[0].MaxUploadMB, 12);
  EXPECT_EQ((*active)[0].CreatedAt, clock::FromUTC(2026, 1, 2, 3, 4, 5));
  for (const auto& h : *active) {
    auto one = GetProxyHost(*db, h.ID);
    ASSERT_OK(one);
    ASSERT_TRUE(one->has_value());
    EXPECT_EQ(nlohmann::json(h), nlohmann::json(**one)) << h.Name;
  }

  // An unknown id is a success with an empty value, so callers must check both levels.
  auto none = GetProxyHost(*db, 9999);
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(StoreTest, ProxyHostNeverSerialisesRuntimeFields) {
  auto h = FullHost("x");
  h.DeviceCertSerials = {"0A1B"};
  h.EnrollExempt = true;
  h.SkipACMERoute = true;
  auto j = nlohmann::json(h);
  for (const char* k : {"DeviceCertSerials", "device_cert_serials", "EnrollExempt", "enroll_exempt",
                        "SkipACMERoute", "skip_acme_route", "mtls_enabled", "access_logic"})
    EXPECT_FALSE(j.contains(k)) << k;
  // h has no servers, so the backends key is not part of this count. A new serialised column
  // changes the number.
  EXPECT_EQ(j.size(), 34u);  // the 36 columns less the two dormant ones
}

TEST_F(StoreTest, ProxyHostDuplicateNameIsConstraintError) {
  auto a = FullHost("same");
  ASSERT_OK(CreateProxyHost(*db, a));
  auto b = FullHost("same");
  auto r = CreateProxyHost(*db, b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrConstraint)) << r.error().message;
}

TEST_F(StoreTest, ProxyHostListsThatAreNotUTF8AreRefused) {
  auto h = FullHost("ok");
  ASSERT_OK(CreateProxyHost(*db, h));
  auto bad = FullHost("bad");
  // The byte 0xff never occurs in valid UTF-8. Below, 0xc3 opens a two-byte character whose second
  // byte is missing.
  bad.Hostnames = {"a\xff.example.org"};
  auto r = CreateProxyHost(*db, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Hostnamen enthalten ungültige Zeichen (kein UTF-8)");
  h.AllowedCIDRs = {"10.0.0.0/8\xc3"};
  r = UpdateProxyHost(*db, h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Erlaubte Netze enthalten ungültige Zeichen (kein UTF-8)");
  // Neither refused call changed anything: the bad host is not there and the old networks are
  // still in place.
  EXPECT_EQ(Count("proxy_hosts"), 1);
  EXPECT_EQ(Text("SELECT allowed_cidrs FROM proxy_hosts"), R"(["10.0.0.0/8","2001:db8::/32"])");
}

TEST_F(StoreTest, BackendsAreReplacedAsAWholeAndCascade) {
  auto h = FullHost("app");
  auto other = FullHost("other");
  ASSERT_OK(CreateProxyHost(*db, h));
  ASSERT_OK(CreateProxyHost(*db, other));

  std::vector<ProxyBackend> servers(3);
  for (int i = 0; i < 3; ++i) {
    auto& b = servers[static_cast<size_t>(i)];
    // Rows belong to the host passed to ReplaceBackends, whatever ids the records carry.
    b.ID = 777;           // ignored
    b.ProxyHostID = 888;  // ignored
    b.Name = "srv" + std::to_string(i);
    b.Address = "10.0.0." + std::to_string(i + 1);
    b.Port = 8080 + i;
    b.MaxConn = 100 + i;
  }
  servers[0].IsBackup = true;
  servers[1].IsActive = false;
  servers[1].SSLVerify = false;
  servers[2].UseSSL = true;
  ASSERT_OK(ReplaceBackends(*db, h.ID, servers));
  ASSERT_OK(ReplaceBackends(*db, other.ID, {servers[2]}));

  auto got = GetProxyHost(*db, h.ID);
  ASSERT_OK(got);
  ASSERT_EQ((*got)->Backends.size(), 3u);
  // Servers come back in the order they were given, so index i compares like with like.
  for (int i = 0; i < 3; ++i) {
    const auto& g = (*got)->Backends[static_cast<size_t>(i)];
    const auto& w = servers[static_cast<size_t>(i)];
    EXPECT_EQ(g.ProxyHostID, h.ID);
    EXPECT_EQ(g.Name, w.Name);
    EXPECT_EQ(g.Address, w.Address);
    EXPECT_EQ(g.Port, w.Port);
    EXPECT_EQ(g.IsBackup, w.IsBackup);
    EXPECT_EQ(g.IsActive, w.IsActive);
    EXPECT_EQ(g.UseSSL, w.UseSSL);
    EXPECT_EQ(g.SSLVerify, w.SSLVerify);
    EXPECT_EQ(g.MaxConn, w.MaxConn);
  }
  EXPECT_TRUE(nlohmann::json(**got).contains("backends"));

  auto all = ListAllBackends(*db);
  ASSERT_OK(all);
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at(h.ID).size(), 3u);
  EXPECT_EQ(all->at(other.ID).size(), 1u);

  // A failing insert rolls the whole replacement back (NOT NULL name).
  auto before = Count("proxy_backends", "proxy_host_id = " + std::to_string(h.ID));
  // RAISE(ABORT) undoes only the failing statement and leaves an open transaction open, so the
  // earlier steps vanish only if ReplaceBackends rolls back itself.
  ASSERT_OK(
      db->Exec("CREATE TRIGGER no_bad BEFORE INSERT ON proxy_backends "
               "WHEN NEW.name = 'bad' BEGIN SELECT RAISE(ABORT, 'bad backend'); END"));
  auto bad = servers;
  // The bad server is last, so without a rollback the two before it would remain and the count
  // would be 2 instead of 3.
  bad[2].Name = "bad";
  EXPECT_FALSE(ReplaceBackends(*db, h.ID, bad));
  EXPECT_EQ(Count("proxy_backends", "proxy_host_id = " + std::to_string(h.ID)), before);

  // An empty list is valid and removes the host's servers.
  ASSERT_OK(ReplaceBackends(*db, h.ID, {}));
  EXPECT_EQ(Count("proxy_backends", "proxy_host_id = " + std::to_string(h.ID)), 0);

  // This host still had one server, so the zero below shows that deleting a host takes its servers
  // along.
  ASSERT_OK(DeleteProxyHost(*db, other.ID));
  EXPECT_EQ(Count("proxy_backends"), 0);
}

TEST_F(StoreTest, DeletingAHostRemovesItsAssignments) {
  auto h = FullHost("gone");
  // This host gets the same assignments as h, so that a delete reaching beyond its own host is
  // noticed.
  auto keep = FullHost("kept");
  ASSERT_OK(CreateProxyHost(*db, h));
  ASSERT_OK(CreateProxyHost(*db, keep));
  ASSERT_OK(
      ReplaceBackends(*db, h.ID, {ProxyBackend{.Name = "s", .Address = "10.0.0.1", .Port = 80}}));
  Sql("INSERT INTO device_certs (id, label, serial, fingerprint, cert_pem, not_after) "
      "VALUES (1, 'phone', '0A', 'sha256:00', 'pem', '2030-01-01 00:00:00')");
  Sql("INSERT INTO persons (id, display_name) VALUES (1, 'Erika Mustermann')");
  for (auto id : {h.ID, keep.ID}) {
    Sql("INSERT INTO device_cert_hosts (device_cert_id, proxy_host_id) VALUES (1, ?)", {id});
    Sql("INSERT INTO device_hosts (device_cert_id, proxy_host_id) VALUES (1, ?)", {id});
    Sql("INSERT INTO person_hosts (person_id, proxy_host_id) VALUES (1, ?)", {id});
  }
  // The profile belongs to a person and outlives the host; only its reference to the host is
  // cleared, as checked below.
  Sql("INSERT INTO person_mail_profiles (id, person_id, name, proxy_host_id) VALUES (1, 1, 'm', ?)",
      {h.ID});

  ASSERT_OK(DeleteProxyHost(*db, h.ID));
  auto where = "proxy_host_id = " + std::to_string(h.ID);
  for (const char* t : {"proxy_backends", "device_cert_hosts", "device_hosts", "person_hosts"})
    EXPECT_EQ(Count(t, where), 0) << t;
  for (const char* t : {"device_cert_hosts", "device_hosts", "person_hosts"})
    EXPECT_EQ(Count(t, "proxy_host_id = " + std::to_string(keep.ID)), 1) << t;
  EXPECT_EQ(Count("person_mail_profiles", "id = 1 AND proxy_host_id IS NULL"), 1);
  auto gone = GetProxyHost(*db, h.ID);
  ASSERT_OK(gone);
  EXPECT_FALSE(gone->has_value());
}

}  // namespace
}  // namespace dodive::store
