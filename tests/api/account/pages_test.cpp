// Handler tests of the sign-in, profile and user pages against a real database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "api/account/account.h"
#include "api/pages.h"
#include "api/server.h"
#include "api/server_fixture.h"
#include "auth/auth.h"
#include "store/db.h"
#include "store/proxy_hosts.h"
#include "store/settings.h"
#include "store/users.h"
#include "testutil/testutil.h"

using namespace dodive;
using namespace dodive::api;
using ::testing::HasSubstr;

namespace {

class PagesTest : public apitest::ServerTest {
 protected:
  void SetUp() override {
    apitest::ServerTest::SetUp();
    admin = AddUser("admin", "admin");
  }

  // A signed-in POST with a URL-encoded form.
  Response Post(const std::shared_ptr<store::User>& u, const std::string& path,
                const std::string& form, void (*h)(Server&, Request&, Response&),
                std::map<std::string, std::string, std::less<>> params = {}) {
    Request r;
    r.method = "POST";
    r.path = path;
    r.target = path;
    r.remoteAddr = "127.0.0.1:5555";
    r.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    r.body.SetMemory(form);
    r.params = std::move(params);
    if (u) {
      r.ctx.user = u;
      auto s = auth::CreateSession(*db_, u->ID, "127.0.0.1", "test");
      r.ctx.session = std::make_shared<store::Session>(*s);
    }
    r.ctx.audit = std::make_shared<AuditInfo>();
    Response w;
    h(*srv, r, w);
    return w;
  }

  std::shared_ptr<store::User> admin;
};

TEST_F(PagesTest, ProfilePasswordChecksShareTheSignInLimiter) {
  for (int i = 0; i < 5; ++i) {
    Response w =
        Post(admin, "/profile/password",
             "current_password=wrong&new_password=new-pass-99&confirm_password=new-pass-99",
             handleProfilePassword);
    EXPECT_EQ(w.headers.Get("Location"), "/profile?error=wrong_password");
  }
  // The right password is not even checked now, here or at the sign-in.
  Response w =
      Post(admin, "/profile/password",
           "current_password=right-pass-1&new_password=new-pass-99&confirm_password=new-pass-99",
           handleProfilePassword);
  EXPECT_EQ(w.headers.Get("Location"), "/profile?error=rate_limited");
  Response login =
      Post(nullptr, "/login", "username=admin&password=right-pass-1", handleLoginSubmit);
  EXPECT_EQ(login.headers.Get("Location"), "/login?error=rate_limited");
  auto stored = store::GetUserByID(*db_, admin->ID);
  EXPECT_TRUE(auth::CheckPassword((*stored)->PasswordHash, "right-pass-1"));
}

TEST_F(PagesTest, ParallelWrongPasswordsGetExactlyTheLimitOfChecks) {
  // 30 guesses at once: the attempt is taken before the password check, so exactly 5 of them
  // reach it ("invalid") and the rest are refused unchecked.
  std::vector<std::string> got(30);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < got.size(); ++i) {
    ts.emplace_back([&, i] {
      got[i] = Post(nullptr, "/login", "username=admin&password=wrong", handleLoginSubmit)
                   .headers.Get("Location");
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(std::count(got.begin(), got.end(), "/login?error=invalid"), 5);
  EXPECT_EQ(std::count(got.begin(), got.end(), "/login?error=rate_limited"), 25);
}

// Whatever a guest types as the user name, the limiter stores a key of fixed size; a name
// longer than any account's never reaches the store; spellings of one name share one key.
TEST_F(PagesTest, SignInNamesStoreAFixedSizeKey) {
  auto keys = [&] {
    auto rows = db_->Query("SELECT attempt_key FROM login_attempts ORDER BY id");
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(r.Text(0));
    return out;
  };
  auto fileBytes = [&] {
    std::error_code ec;
    auto n = std::filesystem::file_size(db_->Path, ec);
    auto w = std::filesystem::file_size(db_->Path + "-wal", ec);
    return n + (ec ? 0 : w);
  };
  auto before = fileBytes();
  std::string huge(10u << 20, 'n');
  for (int i = 0; i < 2; ++i) {
    Response w = Post(nullptr, "/login", "username=" + huge + "&password=wrong", handleLoginSubmit);
    EXPECT_EQ(w.headers.Get("Location"), "/login?error=invalid");
  }
  EXPECT_TRUE(keys().empty());
  EXPECT_LT(fileBytes(), before + (1u << 20));

  // The longest name still looked at, and four spellings of one account.
  for (std::string name : {std::string(256, 'a'), std::string("Admin"), std::string("%20ADMIN%09"),
                           std::string("admin"), std::string("aDmIn")}) {
    Response w = Post(nullptr, "/login", "username=" + name + "&password=wrong", handleLoginSubmit);
    EXPECT_EQ(w.headers.Get("Location"), "/login?error=invalid") << name.substr(0, 20);
  }
  std::map<std::string, int> perName;
  for (const auto& k : keys()) {
    if (!k.starts_with("user:")) continue;
    EXPECT_EQ(k.size(), 5u + 64u) << k.substr(0, 80);
    ++perName[k];
  }
  std::multiset<int> counts;
  for (const auto& [k, n] : perName) counts.insert(n);
  EXPECT_EQ(counts, (std::multiset<int>{1, 4}));
}

TEST_F(PagesTest, PasswordChangeFromTheWizardReturnsThere) {
  Response w = Post(admin, "/profile/password",
                    "current_password=right-pass-1&new_password=new-pass-99&confirm_password=new-"
                    "pass-99&return_to=/setup",
                    handleProfilePassword);
  EXPECT_EQ(w.headers.Get("Location"), "/setup?success=password");
  EXPECT_TRUE(store::GetOnboardingPwChanged(*db_));
  admin = std::make_shared<store::User>(**store::GetUserByID(*db_, admin->ID));
  Response bad = Post(
      admin, "/profile/password",
      "current_password=new-pass-99&new_password=short&confirm_password=short&return_to=//evil",
      handleProfilePassword);
  EXPECT_EQ(bad.headers.Get("Location"), "/profile?error=password_mismatch");
}

TEST_F(PagesTest, UserManagementGuards) {
  auto viewer = AddUser("vera", "viewer");
  struct Case {
    std::string name, path, form;
    void (*h)(Server&, Request&, Response&);
    std::string id, want;
  } cases[] = {
      {"weak password", "/users", "username=x&password=short&role=viewer", handleUserCreate, "",
       "/users?error=weak_password"},
      {"role case", "/users", "username=x&password=long-enough&role=Admin", handleUserCreate, "",
       "/users?error=invalid"},
      {"empty name", "/users", "username=+&password=long-enough&role=viewer", handleUserCreate, "",
       "/users?error=invalid"},
      {"duplicate e-mail", "/users",
       "username=y&email=vera%40example.org&password=long-enough&role=viewer", handleUserCreate, "",
       "/users?error=create_failed"},
      {"demote self", "/users/1/role", "role=viewer", handleUserSetRole, std::to_string(admin->ID),
       "/users?error=cannot_demote_self"},
      {"delete self", "/users/1/delete", "", handleUserDelete, std::to_string(admin->ID),
       "/users?error=cannot_delete_self"},
      {"create", "/users", "username=+neu+&password=long-enough&role=viewer", handleUserCreate, "",
       "/users?success=created"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string, std::less<>> params;
    if (!c.id.empty()) params["id"] = c.id;
    Response w = Post(admin, c.path, c.form, c.h, params);
    EXPECT_EQ(w.status, 303);
    EXPECT_EQ(w.headers.Get("Location"), c.want);
  }
  auto created = store::GetUserByUsername(*db_, "neu");
  ASSERT_TRUE(created && *created);
  EXPECT_EQ((*created)->Email, "neu@localhost");

  // The only administrator cannot be demoted or deleted, even by another account.
  auto other = AddUser("other", "");  // an empty role counts as administrator
  Response w =
      Post(other, "/users/x/delete", "", handleUserDelete, {{"id", std::to_string(admin->ID)}});
  EXPECT_EQ(w.headers.Get("Location"), "/users?success=deleted");
  w = Post(viewer, "/users/x/role", "role=viewer", handleUserSetRole,
           {{"id", std::to_string(other->ID)}});
  EXPECT_EQ(w.headers.Get("Location"), "/users?error=last_admin");
  w = Post(viewer, "/users/x/delete", "", handleUserDelete, {{"id", std::to_string(other->ID)}});
  EXPECT_EQ(w.headers.Get("Location"), "/users?error=last_admin");
}

TEST_F(PagesTest, SignInAuditRows) {
  Response w = Post(nullptr, "/login", "username=nobody&password=x", handleLoginSubmit);
  EXPECT_EQ(w.headers.Get("Location"), "/login?error=invalid");
  w = Post(nullptr, "/login", "username=admin&password=right-pass-1", handleLoginSubmit);
  EXPECT_EQ(w.headers.Get("Location"), "/");
  EXPECT_THAT(w.headers.Get("Set-Cookie"), HasSubstr("zerv_session="));
  auto rows = store::ListActivity(*db_, 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].Username, "(unbekannt)");
  EXPECT_FALSE((*rows)[1].UserID.has_value());
  EXPECT_EQ((*rows)[1].Action, "LOGIN fehlgeschlagen");
  EXPECT_EQ((*rows)[0].Detail, "Passwort (ohne 2FA)");
}

}  // namespace

TEST_F(PagesTest, FirstRunDecisionAtStart) {
  // What is stored decides alone; without a stored word a changed password or an existing proxy
  // host marks an installation that needs no wizard, and the decision is written.
  struct Case {
    std::string stored;
    bool pwChanged, host;
    bool done;
    std::string written;
  };
  std::vector<Case> cases = {
      {"1", false, false, true, "1"}, {"TRUE", false, false, true, "TRUE"},
      {"0", true, true, false, "0"},  {"yes", true, false, false, "yes"},
      {"", true, false, true, "1"},   {"", false, false, false, "0"},
      {"", false, true, true, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("stored '" + c.stored + "', password changed " + std::to_string(c.pwChanged) +
                 ", host " + std::to_string(c.host));
    ASSERT_TRUE(store::SetSetting(*db_, "onboarding_done", c.stored));
    ASSERT_TRUE(store::SetOnboardingPwChanged(*db_, c.pwChanged));
    store::ProxyHost h;
    h.Name = "shop";
    h.Hostnames = {"shop.test"};
    if (c.host) {
      ASSERT_TRUE(store::CreateProxyHost(*db_, h));
    }
    srv->onboardingDone.store(!c.done);
    InitOnboarding(*srv);
    EXPECT_EQ(srv->onboardingDone.load(), c.done);
    EXPECT_EQ(store::OnboardingDoneRaw(*db_), c.written);
    if (c.host) {
      ASSERT_TRUE(store::DeleteProxyHost(*db_, h.ID));
    }
  }
}

TEST_F(PagesTest, FinishingAndReopeningTheWizard) {
  ASSERT_TRUE(store::SetOnboardingDone(*db_, false));
  InitOnboarding(*srv);
  // Every other page leads to the wizard while it is open.
  EXPECT_EQ(Post(admin, "/users", "", handleUsersPage).headers.Get("Location"), "/setup");
  // Not before the password was changed.
  Response w = Post(admin, "/setup/complete", "", handleSetupComplete);
  EXPECT_EQ(w.headers.Get("Location"), "/setup?error=pw_required");
  EXPECT_FALSE(srv->onboardingDone.load());
  EXPECT_EQ(store::OnboardingDoneRaw(*db_), "0");
  ASSERT_TRUE(store::SetOnboardingPwChanged(*db_, true));
  w = Post(admin, "/setup/complete", "", handleSetupComplete);
  EXPECT_EQ(w.headers.Get("Location"), "/?success=setup_done");
  EXPECT_TRUE(srv->onboardingDone.load());
  EXPECT_EQ(store::OnboardingDoneRaw(*db_), "1");
  // Reopened, it is open again, and stays so over a restart.
  w = Post(admin, "/setup/reopen", "", handleSetupReopen);
  EXPECT_EQ(w.status, 303);
  EXPECT_EQ(w.headers.Get("Location"), "/setup");
  EXPECT_FALSE(srv->onboardingDone.load());
  EXPECT_EQ(store::OnboardingDoneRaw(*db_), "0");
  InitOnboarding(*srv);
  EXPECT_FALSE(srv->onboardingDone.load());
  EXPECT_EQ(Post(admin, "/users", "", handleUsersPage).headers.Get("Location"), "/setup");
}
