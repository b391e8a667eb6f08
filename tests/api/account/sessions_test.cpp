// Ending one's own sessions from the profile, over a real listener and the real route table: each
// case reads its effect where it shows, in the next request of every session involved.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "clock/clock.h"
#include "store/db.h"
#include "store/users.h"
#include "testutil/web.h"

namespace dodive::api {
namespace {

using testutil::Session;

class ProfileSessions : public ::testing::Test, public testutil::SignedInWeb {
 public:
  void SetUp() override {
    auto db = store::DB::Open(tmp / "dodive.db");
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
    StartWeb(*db_, {});
    ASSERT_FALSE(HasFatalFailure());
    Listen();
  }
  void TearDown() override { StopWeb(); }

  // A new administrator account `name` with the fixture's password.
  void AddUser(const std::string& name) {
    store::User u;
    u.Username = name;
    u.Email = name + "@localhost";
    u.PasswordHash = *auth::HashPassword("right-pass-1");
    u.Role = "admin";
    ASSERT_TRUE(store::CreateUser(*db_, u));
  }
  // The public id of a session, as the profile lists it: the start of its token's digest.
  static std::string Sid(const Session& s) {
    return store::SessionTokenHash(s.cookie.substr(s.cookie.find('=') + 1)).substr(0, 16);
  }
  // What the session's next request meets: "in" (the profile page), "out" (sent to the sign-in)
  // or "2fa" (sent to the second factor).
  std::string Where(const Session& s) {
    apitest::Reply r = GetAs(s, "/profile");
    if (r.status == 200) return "in";
    if (r.status == 303 && r.Header("Location") == "/login") return "out";
    if (r.status == 303 && r.Header("Location") == "/login/2fa") return "2fa";
    return std::to_string(r.status) + " " + r.Header("Location");
  }

  std::unique_ptr<store::DB> db_;
  std::string current_;  // the account of the case under way
};

// The acting session `self`, another session of the same account `other`, and a session of
// another account `foreign`; each case on a fresh account.
TEST_F(ProfileSessions, EndingOnesOwnSessionsShowsInTheirNextRequest) {
  struct Sessions {
    Session self, other, foreign;
  };
  struct Case {
    std::string name;
    std::function<apitest::Reply(ProfileSessions&, const Sessions&)> act;
    std::string location;
    std::string self, other, foreign;
  } cases[] = {
      {"another of one's own by its id",
       [](ProfileSessions& t, const Sessions& s) {
         return t.PostForm(s.self, "/profile/sessions/" + Sid(s.other) + "/revoke", "");
       },
       "/profile?success=session_revoked", "in", "out", "in"},
      {"one's own by its id",
       [](ProfileSessions& t, const Sessions& s) {
         return t.PostForm(s.self, "/profile/sessions/" + Sid(s.self) + "/revoke", "");
       },
       "/login", "out", "in", "in"},
      {"an id that matches no session",
       [](ProfileSessions& t, const Sessions& s) {
         return t.PostForm(s.self, "/profile/sessions/0123456789abcdef/revoke", "");
       },
       "/profile?success=session_revoked", "in", "in", "in"},
      {"another account's session by its id",
       [](ProfileSessions& t, const Sessions& s) {
         return t.PostForm(s.self, "/profile/sessions/" + Sid(s.foreign) + "/revoke", "");
       },
       "/profile?success=session_revoked", "in", "in", "in"},
      {"all others",
       [](ProfileSessions& t, const Sessions& s) {
         return t.PostForm(s.self, "/profile/sessions/revoke-others", "");
       },
       "/profile?success=others_revoked", "in", "out", "in"},
      {"TOTP switched on",
       [](ProfileSessions& t, const Sessions& s) {
         apitest::Reply setup = t.PostForm(s.self, "/profile/2fa/setup", "");
         EXPECT_EQ(setup.status, 200) << setup.body;
         auto u = store::GetUserByUsername(*t.db_, t.current_);
         EXPECT_TRUE(u && *u && !(*u)->TOTPSecret.empty());
         if (!u || !*u) return setup;
         int64_t step =
             std::chrono::duration_cast<std::chrono::seconds>(clock::Now().time_since_epoch())
                 .count() /
             30;
         auto code = auth::TOTPCode((*u)->TOTPSecret, step);
         return t.PostForm(s.self, "/profile/2fa/enable",
                           "code=" + code.value_or("") + "&password=right-pass-1");
       },
       "/profile?success=2fa_enabled", "in", "2fa", "in"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current_ = "owner" + std::to_string(n);
    std::string foreignUser = "foreign" + std::to_string(n++);
    ASSERT_NO_FATAL_FAILURE(AddUser(current_));
    ASSERT_NO_FATAL_FAILURE(AddUser(foreignUser));
    Sessions s{SignIn(current_), SignIn(current_), SignIn(foreignUser)};
    for (const Session* each : {&s.self, &s.other, &s.foreign}) ASSERT_EQ(Where(*each), "in");
    // The profile lists the account's own sessions by these ids, and only those.
    std::string page = GetAs(s.self, "/profile").body;
    EXPECT_NE(page.find("/profile/sessions/" + Sid(s.self) + "/revoke"), std::string::npos);
    EXPECT_NE(page.find("/profile/sessions/" + Sid(s.other) + "/revoke"), std::string::npos);
    EXPECT_EQ(page.find(Sid(s.foreign)), std::string::npos);

    apitest::Reply r = c.act(*this, s);
    EXPECT_EQ(r.status, 303) << r.body;
    EXPECT_EQ(r.Header("Location"), c.location);
    EXPECT_EQ(Where(s.self), c.self);
    EXPECT_EQ(Where(s.other), c.other);
    EXPECT_EQ(Where(s.foreign), c.foreign);
  }
}

}  // namespace
}  // namespace dodive::api
