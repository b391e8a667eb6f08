// The router against the product's route table, both ways: every row registered in its group,
// nothing registered that the table does not list, and each path refusing the methods that no
// row names.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "api/server.h"
#include "certexport/authkeys.h"
#include "store/db.h"
#include "testutil/route_table.h"
#include "testutil/testutil.h"

namespace dodive::api {
namespace {

using testutil::Group;
using testutil::RouteTable;

std::string Key(std::string_view method, std::string_view path) {
  return std::string(method) + " " + std::string(path);
}

// Whether the pattern matches the concrete path ("{x}" takes one non-empty segment).
bool Matches(std::string_view pattern, std::string_view path) {
  while (!pattern.empty() && !path.empty()) {
    size_t a = pattern.find('/', 1), b = path.find('/', 1);
    std::string_view ps = pattern.substr(0, a), qs = path.substr(0, b);
    bool param = ps.size() > 2 && ps[1] == '{';
    if (!(param ? qs.size() > 1 : ps == qs)) return false;
    pattern = a == std::string_view::npos ? "" : pattern.substr(a);
    path = b == std::string_view::npos ? "" : path.substr(b);
  }
  return pattern.empty() && path.empty();
}

class RouteTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::DB::Open(tmp / "dodive.db");
    ASSERT_TRUE(opened) << opened.error().message;
    db = std::move(*opened);
    Server::Options o;
    o.db = db.get();
    srv = Server::New(std::move(o));
    srv->onboardingDone = true;
  }
  void TearDown() override {
    if (srv) srv->Stop();
  }
  // method + path -> group name, as the router registered them.
  std::map<std::string, std::string> Registered() {
    std::map<std::string, std::string> out;
    for (const auto& r : srv->Routes()) {
      auto [it, fresh] = out.emplace(Key(r.method, r.pattern), r.group);
      EXPECT_TRUE(fresh) << "registered twice: " << it->first;
    }
    return out;
  }

  testutil::TempDir tmp;
  std::unique_ptr<store::DB> db;
  std::unique_ptr<Server> srv;
};

TEST_F(RouteTableTest, RouterMatchesTheTableBothWays) {
  auto svc = certexport::OpenService(tmp / "certexport/grants.json", "/usr/local/bin/dodi-ve",
                                     tmp / "ssh/authorized_keys", tmp / "cert-export.log");
  ASSERT_TRUE(svc);
  srv->SetCertExport(svc);
  Handler h = srv->BuildHandler();
  auto got = Registered();

  std::map<std::string, std::string> want;
  want[Key("*", "/static/*")] = "public";
  for (const auto& r : RouteTable()) want[Key(r.method, r.path)] = testutil::GroupName(r.group);
  EXPECT_EQ(want.size(), RouteTable().size() + 1) << "the table lists a route twice";

  for (const auto& [route, group] : want) {
    auto it = got.find(route);
    if (it == got.end()) {
      ADD_FAILURE() << "not registered: " << route << " (" << group << ")";
    } else {
      EXPECT_EQ(it->second, group) << "wrong group: " << route;
    }
  }
  for (const auto& [route, group] : got) {
    EXPECT_TRUE(want.contains(route))
        << "registered but not in the table: " << route << " (" << group << ")";
  }

  // Each path answers 405 to a method that none of its rows names (not 404, not a handler).
  std::map<std::string, std::set<std::string>> methods;
  for (const auto& r : RouteTable()) {
    if (!(r.flags & testutil::kMount)) methods[r.path].insert(r.method);
  }
  for (const auto& [path, ms] : methods) {
    const std::string target = testutil::ProbeTarget({"GET", path.c_str(), Group::Public});
    for (std::string m : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
      // Skip a method that another row serves on a pattern matching the same target
      // (POST /proxies/new is POST /proxies/{id}).
      bool served = false;
      for (const auto& r : RouteTable()) {
        served = served || (r.method == m && Matches(r.path, target));
      }
      if (served) continue;
      Request q;
      q.method = m;
      q.path = target;
      q.target = q.path;
      q.remoteAddr = "127.0.0.1:5555";
      Response w;
      h(q, w);
      EXPECT_EQ(w.status, 405) << m << " " << path;
    }
  }
}

TEST_F(RouteTableTest, WithoutTheExportServiceTheMountIsAbsent) {
  srv->BuildHandler();
  auto got = Registered();
  EXPECT_FALSE(got.contains(Key("*", "/api/certexport")));
  EXPECT_TRUE(got.contains(Key("GET", "/settings/certexport")));
  EXPECT_EQ(got.size(), RouteTable().size());  // the static route instead of the mount
}

}  // namespace
}  // namespace dodive::api
