/*
 * Checks the role predicates and the defaults of fresh records in memory alone, with no store
 * opened.
 */
#include <gtest/gtest.h>

#include "store/proxy_hosts.h"
#include "store/users.h"

namespace dodive::store {
namespace {

TEST(UserRoles, AdminAndViewer) {
  struct Case {
    const char* role;
    bool admin, viewer;
  } cases[] = {{"admin", true, false},  {"", true, false},        {"viewer", false, true},
               {"Admin", false, false}, {"VIEWER", false, false}, {"operator", false, false}};
  // An empty role counts as admin. Matching is exact, so "Admin" and "VIEWER" are neither admin
  // nor viewer.
  for (const auto& c : cases) {
    User u;
    u.Role = c.role;
    EXPECT_EQ(u.IsAdmin(), c.admin) << c.role;
    EXPECT_EQ(u.IsViewer(), c.viewer) << c.role;
    EXPECT_EQ(IsAdmin(&u), c.admin) << c.role;
    EXPECT_EQ(IsViewer(&u), c.viewer) << c.role;
  }
  // The free functions accept null and answer no to both.
  EXPECT_FALSE(IsAdmin(nullptr));
  EXPECT_FALSE(IsViewer(nullptr));
}

TEST(ProxyHostRecord, DefaultsMatchColumnDefaults) {
  ProxyHost h;
  EXPECT_EQ(h.Mode, "http");
  EXPECT_TRUE(h.IsActive);
  EXPECT_EQ(h.ListenAddress, "*");
  EXPECT_EQ(h.ListenPort, 80);
  EXPECT_TRUE(h.WebSocketEnabled);
  EXPECT_EQ(h.HealthCheckExpect, "200-499");
  ProxyBackend b;
  EXPECT_TRUE(b.IsActive);
  EXPECT_TRUE(b.SSLVerify);
}

}  // namespace
}  // namespace dodive::store
