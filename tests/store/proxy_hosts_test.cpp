#include "store/proxy_hosts.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace dodive::store
