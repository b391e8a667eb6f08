// For handler tests that call the whole router: a signed-in user and a request as the
// router receives it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "auth/auth.h"
#include "http/http.h"
#include "store/db.h"
#include "store/users.h"

namespace dodive::apitest {

struct SignedIn {
  int64_t id = 0;
  std::string token;  // of the session
};

// A stored user "name@example.org" with a session from 127.0.0.1; a failure is reported to the
// running test.
inline SignedIn AddSignedIn(store::DB& db, const std::string& name, const std::string& role) {
  store::User u;
  u.Username = name;
  u.Email = name + "@example.org";
  u.PasswordHash = "x";
  u.Role = role;
  EXPECT_TRUE(store::CreateUser(db, u).has_value());
  auto s = auth::CreateSession(db, u.ID, "127.0.0.1", "test");
  EXPECT_TRUE(s.has_value());
  return {u.ID, s ? s->Token : ""};
}

// `method` on `target` (path and query) over HTTP/1.1 from 127.0.0.1, Host "localhost".
inline http::Request RouterRequest(const std::string& method, const std::string& target) {
  http::Request r;
  r.method = method;
  r.target = target;
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  r.proto = "HTTP/1.1";
  r.host = "localhost";
  r.remoteAddr = "127.0.0.1:5555";
  r.headers.Set("Host", "localhost");
  return r;
}

}  // namespace dodive::apitest
