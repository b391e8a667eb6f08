// The web application object on a fresh database in a temporary folder, for handler tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/server.h"
#include "auth/auth.h"
#include "store/db.h"
#include "store/settings.h"
#include "store/users.h"
#include "testutil/testutil.h"

namespace dodive::apitest {

// The administrator "admin" with the password "admin-pass-1", past the first-start steps; a
// failure is reported to the running test.
inline store::User AddAdmin(store::DB& db) {
  store::User admin;
  admin.Username = "admin";
  admin.Email = "admin@localhost";
  admin.PasswordHash = *auth::HashPassword("admin-pass-1");
  admin.Role = "admin";
  EXPECT_TRUE(store::CreateUser(db, admin));
  EXPECT_TRUE(store::SetOnboardingPwChanged(db, true));
  EXPECT_TRUE(store::SetOnboardingDone(db, true));
  return admin;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::DB::Open(tmp / "dodive.db");
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
    api::Server::Options o;
    o.db = db_.get();
    srv = api::Server::New(std::move(o));
  }
  void TearDown() override {
    if (srv) srv->Stop();
  }

  // A stored user with the password "right-pass-1".
  std::shared_ptr<store::User> AddUser(const std::string& name, const std::string& role) {
    store::User u;
    u.Username = name;
    u.Email = name + "@example.org";
    u.PasswordHash = *auth::HashPassword("right-pass-1");
    u.Role = role;
    EXPECT_TRUE(store::CreateUser(*db_, u));
    return std::make_shared<store::User>(u);
  }

  testutil::TempDir tmp;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<api::Server> srv;
};

}  // namespace dodive::apitest
