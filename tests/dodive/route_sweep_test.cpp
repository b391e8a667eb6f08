// Every route of the web surface through the real binary beside a real HAProxy (private
// network namespace, host locations under a test folder): the answer without a session, the
// viewer's and the other role's refusals, and the CSRF refusal, each checked to change nothing
// (database, HAProxy folder, running HAProxy, audit trail).
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>

#include "api/client.h"
#include "haproxy/socket.h"
#include "paths/paths.h"
#include "store/db.h"
#include "store/proxy_hosts.h"
#include "testutil/live_binary.h"
#include "testutil/route_table.h"
#include "testutil/shop_host.h"
#include "testutil/testutil.h"

using namespace dodive;
using testutil::Group;
using testutil::RouteRow;

namespace {

constexpr std::string_view kViewerWrite = "Forbidden: viewers cannot modify configuration";
constexpr std::string_view kViewerTool = "Forbidden: viewers cannot use this tool";
constexpr std::string_view kForbidden = "Forbidden";
constexpr std::string_view kCSRF = "Forbidden – CSRF token invalid";

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Everything a refused request must leave alone.
struct Snapshot {
  std::map<std::string, std::string> tables;  // every table but the activity log and sessions
  std::map<std::string, std::string> files;   // the HAProxy folder
  std::string haproxy;                        // worker pid and runtime ACLs
  int64_t auditRows = 0;
};

std::string Dump(sqlite3* db, const std::string& sql) {
  std::string out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    return "prepare failed: " + std::string(sqlite3_errmsg(db));
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const unsigned char* t = sqlite3_column_text(st, i);
      out += t ? reinterpret_cast<const char*>(t) : "NULL";
      out += '\x1f';
    }
    out += '\n';
  }
  sqlite3_finalize(st);
  return out;
}

Snapshot Take(const paths::Paths& p) {
  Snapshot s;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(p.db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  std::string names = Dump(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
  size_t at = 0;
  while (at < names.size()) {
    size_t end = names.find('\n', at);
    std::string name = names.substr(at, end - at - 1);  // without the field separator
    at = end + 1;
    // The activity log and sessions change with every signed-in request; login_attempts only
    // through sign-ins, which this sweep does not make. The monitor stores a sample of its own
    // every few seconds (--db-interval) and the health recorder a row per backend every 30 s,
    // whatever the requests are: on a busy host the sweep outlasts several of them.
    if (name == "activity_log" || name == "sessions" || name == "performance_metrics" ||
        name == "backend_health_history")
      continue;
    s.tables[name] =
        Dump(db, "SELECT * FROM \"" + name + "\"" +
                     (name == "sqlite_sequence" ? " WHERE name NOT IN ('performance_metrics', "
                                                  "'backend_health_history')"
                                                : "") +
                     " ORDER BY rowid");
  }
  s.auditRows = std::stoll(Dump(db, "SELECT COUNT(*) FROM activity_log"));
  sqlite3_close(db);
  for (const auto& e : std::filesystem::recursive_directory_iterator(
           std::filesystem::path(p.haproxy_cfg).parent_path())) {
    if (e.is_regular_file()) s.files[e.path().string()] = testutil::ReadFile(e.path());
  }
  haproxy::SocketTimeouts t;
  t.oneshot = std::chrono::seconds(2);
  auto info = haproxy::SendCommand(p.haproxy_socket, "show info", t);
  s.haproxy = info ? std::to_string(haproxy::parseInfo(*info).Pid) : "no answer";
  auto acls = haproxy::SendCommand(p.haproxy_socket, "show acl", t);
  s.haproxy += "\n" + (acls ? *acls : "no answer");
  return s;
}

void ExpectSame(const Snapshot& a, const Snapshot& b) {
  for (const auto& [name, rows] : a.tables) {
    auto it = b.tables.find(name);
    EXPECT_TRUE(it != b.tables.end() && it->second == rows) << "table changed: " << name;
  }
  EXPECT_EQ(a.tables.size(), b.tables.size());
  EXPECT_EQ(a.files, b.files) << "the HAProxy folder changed";
  EXPECT_EQ(a.haproxy, b.haproxy) << "the running HAProxy changed";
  EXPECT_EQ(a.auditRows, b.auditRows) << "a refused request wrote an audit row";
}

class RouteSweep : public testutil::LiveBinaryTest {
 protected:
  std::vector<std::pair<std::string, std::string>> Users() override {
    return {{"admin", "admin"}, {"vera", "viewer"}, {"otto", "auditor"}};
  }
  void Seed(store::DB& db) override {
    auto h = testutil::ShopHost("Shop", 8088);
    ASSERT_TRUE(store::CreateProxyHost(db, h));
    ASSERT_TRUE(store::ReplaceBackends(db, h.ID, h.Backends));
  }
  void SetUp() override {
    LiveBinaryTest::SetUp();
    if (HasFatalFailure()) return;
    server = Start();
    ASSERT_FALSE(HasFailure()) << server->Log();
  }

  // One request; with `csrf` the session's token goes along as X-CSRF-Token.
  apitest::Reply Call(const std::string& token, const std::string& method,
                      const std::string& target, bool csrf, const std::string& csrfToken = "") {
    std::vector<std::string> headers = {"Content-Type: application/x-www-form-urlencoded"};
    if (!token.empty()) headers.push_back("Cookie: zerv_session=" + token);
    if (csrf) headers.push_back("X-CSRF-Token: " + csrfToken);
    return Send(method, target, headers);
  }
  apitest::Reply As(const std::string& name, const RouteRow& r, bool csrf = true) {
    const UserSession& w = who[name];
    return Call(w.token, r.method, testutil::ProbeTarget(r), csrf, w.csrf);
  }

  // The table with the export router's own routes in place of its mount.
  static std::vector<RouteRow> Routes() {
    std::vector<RouteRow> out;
    for (const auto& r : testutil::RouteTable()) {
      if (!(r.flags & testutil::kMount)) out.push_back(r);
    }
    for (const auto& r : testutil::CertExportRoutes()) out.push_back(r);
    return out;
  }

  std::unique_ptr<testutil::ServerProcess> server;
};

bool SignedIn(const RouteRow& r) {
  return r.group == Group::SignedIn || r.group == Group::Admin;
}
bool Write(const RouteRow& r) {
  return std::string_view(r.method) != "GET";
}
// Paths that viewers may write: signing out and their own profile.
bool OwnAccount(const RouteRow& r) {
  std::string_view p = r.path;
  return p == "/logout" || p == "/profile" || p.starts_with("/profile/");
}

TEST_F(RouteSweep, EveryRouteAnswersEachCallerAsItsGroupSays) {
  const auto routes = Routes();
  int checked = 0;

  // Without a session: the signed-in routes send the browser to the sign-in page; the public
  // and sign-in routes are served (never 404 or 405). These run first: the sign-in attempts
  // they make are the only state they may leave.
  for (const auto& r : routes) {
    auto a = Call("", r.method, testutil::ProbeTarget(r), false);
    ASSERT_TRUE(a.error.empty()) << r.method << " " << r.path << ": " << a.error;
    if (SignedIn(r)) {
      EXPECT_EQ(a.status, 303) << r.method << " " << r.path;
      EXPECT_EQ(a.Header("Location"), "/login") << r.method << " " << r.path;
    } else {
      // Served by the route (a handler's own 404 for an unknown token is fine).
      EXPECT_NE(a.body, "404 page not found\n") << r.method << " " << r.path;
      EXPECT_NE(a.status, 405) << r.method << " " << r.path;
    }
    ++checked;
  }

  const Snapshot before = Take(p);
  ASSERT_TRUE(before.tables.contains("proxy_hosts") && before.tables.contains("users"));
  ASSERT_NE(before.tables.at("proxy_hosts"), "");
  ASSERT_TRUE(before.files.contains(p.haproxy_cfg));
  ASSERT_FALSE(before.haproxy.starts_with("no answer") || before.haproxy.starts_with("0\n"));
  for (const auto& r : routes) {
    if (!SignedIn(r)) continue;
    const std::string name = std::string(r.method) + " " + r.path;
    // The viewer, with a valid CSRF token: refused on every write and administrator route.
    std::string_view want;
    if (Write(r) && !OwnAccount(r)) {
      want = kViewerWrite;
    } else if (r.group == Group::Admin) {
      want = kForbidden;
    } else if (r.flags & testutil::kDenyViewer) {
      want = kViewerTool;
    } else if (r.flags & testutil::kViewerRefusedRead) {
      want = kViewerWrite;
    }
    if (!want.empty()) {
      auto a = As("vera", r);
      EXPECT_EQ(a.status, 403) << "viewer: " << name;
      EXPECT_EQ(Trimmed(a.body), want) << "viewer: " << name;
    }
    // A role that is neither administrator nor viewer: refused by every administrator route.
    if (r.group == Group::Admin) {
      auto a = As("otto", r);
      EXPECT_EQ(a.status, 403) << "other role: " << name;
      EXPECT_EQ(Trimmed(a.body), kForbidden) << "other role: " << name;
    }
    // An administrator's write without the CSRF token.
    if (Write(r)) {
      auto a = As("admin", r, false);
      EXPECT_EQ(a.status, 403) << "no CSRF token: " << name;
      EXPECT_EQ(Trimmed(a.body), kCSRF) << "no CSRF token: " << name;
      // A wrong token counts as none.
      auto wrong =
          Call(who["admin"].token, r.method, testutil::ProbeTarget(r), true, std::string(64, 'a'));
      EXPECT_EQ(wrong.status, 403) << "wrong CSRF token: " << name;
    }
  }
  ExpectSame(before, Take(p));

  // Every other read of the signed-in group is the viewer's to make.
  for (const auto& r : routes) {
    if (r.group != Group::SignedIn || Write(r) || r.flags) continue;
    auto a = As("vera", r);
    EXPECT_NE(a.status, 403) << "viewer refused a read: " << r.path << ": " << a.body;
  }
  // The sessions of all three are still valid: no refused request signed anyone out.
  for (const auto& [n, w] : who)
    EXPECT_EQ(Call(w.token, "GET", "/profile", false).status, 200) << n;
  RecordProperty("routes_checked", checked);
  std::printf("routes checked: %d\n", checked);
}

}  // namespace
