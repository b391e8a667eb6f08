#include "store/proxy_hosts.h"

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
  }
}

// The host list reads each host's number of servers and the domain of each certificate by its
// file path without reading the servers and certificates whole.
TEST(ProxyHostLists, ServerCountsAndCertificateDomainsByPath) {
  testutil::TempDir tmp;
  auto db = testing::MustOpen(tmp / "store.db");
  ASSERT_TRUE(db);
  ProxyHost a, b;
  a.Name = "a";
  b.Name = "b";
  ASSERT_TRUE(CreateProxyHost(*db, a));
  ASSERT_TRUE(CreateProxyHost(*db, b));
  std::vector<ProxyBackend> servers(3);
  for (size_t i = 0; i < servers.size(); ++i) {
    servers[i].Name = "s" + std::to_string(i);
    servers[i].Address = "10.0.0." + std::to_string(i + 1);
    servers[i].Port = 80;
  }
  ASSERT_TRUE(ReplaceBackends(*db, a.ID, servers));
  auto counts = CountBackendsByHost(*db);
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(*counts, (std::map<int64_t, int64_t>{{a.ID, 3}}));  // b has none: no entry

  // Two certificates at one path: the first by domain; one without a path is left out.
  for (auto [domain, path] : {std::pair{"z.test", "/certs/shared.pem"},
                              {"m.test", "/certs/shared.pem"},
                              {"a.test", "/certs/a.pem"},
                              {"none.test", ""}}) {
    ASSERT_TRUE(
        db->Exec("INSERT INTO certificates (domain, type, status, path) "
                 "VALUES (?, 'custom', 'active', ?)",
                 {domain, path}));
  }
  auto domains = CertificateDomainsByPath(*db);
  ASSERT_TRUE(domains) << domains.error().message;
  EXPECT_EQ(*domains, (std::map<std::string, std::string>{{"/certs/a.pem", "a.test"},
                                                          {"/certs/shared.pem", "m.test"}}));
}

}  // namespace
}  // namespace dodive::store
