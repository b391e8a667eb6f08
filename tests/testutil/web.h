// The web object behind a real listener on loopback, with a signed-in administrator and viewer
// (both "right-pass-1"), for tests that drive it over HTTP as a browser does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/server.h"
#include "http/listener.h"
#include "store/db.h"
#include "testutil/testutil.h"

namespace dodive::testutil {

// A signed-in browser: its cookie header ("Cookie: name=value") and the page's CSRF token.
struct Session {
  std::string cookie;
  std::string csrf;
};

// Used as a base beside ::testing::Test, or as a member of another fixture (see LiveWebTest).
// Failures are reported to the running test.
class SignedInWeb {
 public:
  // Stores the two users and builds the web object on `database`; call once paths and the
  // database are in place. Wire more into `srv`, then Listen().
  void StartWeb(store::DB& database, api::Server::Options o);
  // The listener on `addr` (base is always reached through 127.0.0.1), then both users signed in.
  void Listen(const std::string& addr = "127.0.0.1:0");
  void StopWeb();
  int Port() const { return http_->Port(); }

  // The login form, then a page for the session's CSRF token.
  Session SignIn(const std::string& user);
  apitest::Reply GetAs(const Session& s, const std::string& path);
  apitest::Reply PostJSON(const Session& s, const std::string& path, const std::string& body);
  // A form as the pages post it, the CSRF token among the fields.
  apitest::Reply PostForm(const Session& s, const std::string& path, const std::string& form);
  // A request as the page scripts send it: cookie, CSRF header and a JSON body (none on GET).
  apitest::Reply Send(const Session& s, const std::string& method, const std::string& path,
                      const std::string& body = "", std::vector<std::string> extra = {});

  testutil::TempDir tmp;
  std::unique_ptr<api::Server> srv;
  std::unique_ptr<http::HttpServer> http_;
  std::string base;
  Session admin, viewer;
};

}  // namespace dodive::testutil
