#include "store/proxy_hosts.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "store/certificates.h"
#include "store/db.h"
#include "store_fixture.h"
#include "testutil/testutil.h"

namespace dodive::store {
namespace {

// The host-name and network lists are stored as JSON text; whatever a row holds, a host reads
// back with the list it means, or with none when the text is no list of strings.
TEST(ProxyHostLists, StoredTextReadsBackAsTheListItMeans) {
  testutil::TempDir tmp;
  auto db = testing::MustOpen(tmp / "store.db");
  ASSERT_TRUE(db);
  ProxyHost h;
  h.Name = "shop";
  h.ListenAddress = "*";
  h.ListenPort = 443;
  ASSERT_TRUE(CreateProxyHost(*db, h));

  struct Case {
    const char* stored;
    std::vector<std::string> read;
  };
  for (const Case& c : std::vector<Case>{
           {"[]", {}},
           {"", {}},
           {"null", {}},
           {R"(["a.test"])", {"a.test"}},
           {R"(["a.test","b.test"])", {"a.test", "b.test"}},
           {R"([""])", {""}},
           {R"([ "a.test" , "b.test" ])", {"a.test", "b.test"}},  // blanks: the JSON parser
           {R"(["a\u002etest"])", {"a.test"}},                    // an escape
           {"[\"b\xc3\xbc"
            "cher.test\"]",
            {"b\xc3\xbc"
             "cher.test"}},  // UTF-8
           {R"(["a.test",])", {}},
           {R"(["a.test")", {}},
           {R"(["a.test"]x)", {}},
           {R"(["a","b"c"])", {}},
           {"[1]", {}},
           {R"(["a", 1])", {}},
           {"{}", {}},
           {"garbage", {}},
       }) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(db->Exec("UPDATE proxy_hosts SET hostnames = ?, allowed_cidrs = ? WHERE id = ?",
                         {c.stored, c.stored, h.ID}));
    auto hosts = ListActiveProxyHosts(*db);
    ASSERT_TRUE(hosts) << hosts.error().message;
    ASSERT_EQ(hosts->size(), 1u);
    EXPECT_EQ((*hosts)[0].Hostnames, c.read);
    EXPECT_EQ((*hosts)[0].AllowedCIDRs, c.read);
    auto summaries = ListProxyHostSummaries(*db);  // the host list's read
    ASSERT_TRUE(summaries) << summaries.error().message;
    ASSERT_EQ(summaries->size(), 1u);
    EXPECT_EQ((*summaries)[0].Hostnames, c.read);
  }
}

// The host list's read: each host's shown columns as the whole host reads them, its number of
// servers and the domain of the certificate at its path, ordered by name.
TEST(ProxyHostLists, SummariesShowWhatTheWholeHostsHoldWithServersAndCertificateDomain) {
  testutil::TempDir tmp;
  auto db = testing::MustOpen(tmp / "store.db");
  ASSERT_TRUE(db);
  struct HostCase {
    const char* name;
    std::string certPath;
    int servers;
    const char* wantDomain;
  } cases[] = {
      {"shared", "/certs/shared.pem", 3, "m.test"},  // two certificates there: first by domain
      {"a", "/certs/a.pem", 1, "a.test"},
      {"unknown-path", "/certs/none.pem", 0, ""},
      {"no-path", "", 2, ""},  // never the certificate stored without a path
      {"Zeta", "/certs/a.pem", 0, "a.test"},
  };
  for (const auto& c : cases) {
    ProxyHost h;
    h.Name = c.name;
    h.Hostnames = {std::string(c.name) + ".test", "www.b\xc3\xbc" + std::string(c.name) + ".test"};
    h.Mode = c.servers == 2 ? "tcp" : "http";
    h.IsActive = c.servers != 1;
    h.ListenAddress = "10.0.0.1";
    h.ListenPort = 8443;
    h.TLSTermination = !c.certPath.empty();
    h.CertificatePath = c.certPath;
    h.Description = std::string("Beschreibung ") + c.name;
    ASSERT_TRUE(CreateProxyHost(*db, h));
    std::vector<ProxyBackend> servers(c.servers);
    for (size_t i = 0; i < servers.size(); ++i) {
      servers[i].Name = "s" + std::to_string(i);
      servers[i].Address = "10.0.0." + std::to_string(i + 1);
      servers[i].Port = 80;
    }
    ASSERT_TRUE(ReplaceBackends(*db, h.ID, servers));
  }
  for (auto [domain, path] : {std::pair{"z.test", "/certs/shared.pem"},
                              {"m.test", "/certs/shared.pem"},
                              {"a.test", "/certs/a.pem"},
                              {"none.test", ""}}) {
    ASSERT_TRUE(
        db->Exec("INSERT INTO certificates (domain, type, status, path) "
                 "VALUES (?, 'custom', 'active', ?)",
                 {domain, path}));
  }

  auto whole = ListProxyHosts(*db);
  ASSERT_TRUE(whole) << whole.error().message;
  auto list = ListProxyHostSummaries(*db);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), whole->size());
  for (size_t i = 0; i < list->size(); ++i) {
    const auto& s = (*list)[i];
    const auto& h = (*whole)[i];
    SCOPED_TRACE(h.Name);
    EXPECT_EQ(s.ID, h.ID);
    EXPECT_EQ(s.Name, h.Name);
    EXPECT_EQ(s.Hostnames, h.Hostnames);
    EXPECT_EQ(s.Mode, h.Mode);
    EXPECT_EQ(s.IsActive, h.IsActive);
    EXPECT_EQ(s.ListenAddress, h.ListenAddress);
    EXPECT_EQ(s.ListenPort, h.ListenPort);
    EXPECT_EQ(s.TLSTermination, h.TLSTermination);
    EXPECT_EQ(s.CertificatePath, h.CertificatePath);
    EXPECT_EQ(s.Description, h.Description);
    const auto* c = std::find_if(std::begin(cases), std::end(cases),
                                 [&](const HostCase& c) { return h.Name == c.name; });
    ASSERT_NE(c, std::end(cases));
    EXPECT_EQ(s.ServerCount, c->servers);
    EXPECT_EQ(s.CertificateDomain, c->wantDomain);
  }
  // Byte order: "Zeta" before the lower-case names.
  EXPECT_EQ(list->front().Name, "Zeta");
}

}  // namespace
}  // namespace dodive::store
