/*
 * Puts a HAProxy and a seeded database under one test folder, launches the server binary on them
 * and talks to it over HTTP. SetUp has to finish first: it fills `who` with session tokens and
 * picks `port`, which Start hands to the binary and Send dials. Start polls through Send and then
 * adds the CSRF tokens, so CSRFOf is of use once Start has returned.
 */
#include "testutil/live_binary.h"

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "auth/auth.h"
#include "store/settings.h"
#include "store/users.h"
#include "testutil/haproxy_layout.h"
#include "testutil/rawsocket.h"

namespace dodive::testutil {

void LiveBinaryTest::SetUp() {
  WriteHAProxyBase(p);
  std::filesystem::create_directories(p.data_dir);
  peer = std::make_unique<HAProxyPeer>(p, tmp.str(), HAProxyPeer::Master::kInDir);
  ASSERT_TRUE(peer->Start()) << peer->Log();

  auto db = store::DB::Open(p.db_path);
  ASSERT_TRUE(db) << db.error().message;
  for (const auto& [name, role] : Users()) {
    store::User u;
    u.Username = name;
    u.Email = name + "@example.org";
    u.PasswordHash = *auth::HashPassword("right-pass-1");
    u.Role = role;
    ASSERT_TRUE(store::CreateUser(**db, u));
    auto s = auth::CreateSession(**db, u.ID, "127.0.0.1", "test");
    ASSERT_TRUE(s);
    who[name].token = s->Token;
  }
  ASSERT_TRUE(store::SetOnboardingDone(**db, true));
  // Comes after the users are stored, so an override can refer to them.
  Seed(**db);
  (*db)->Close();
  // Picked once here, so a second Start in one test listens on the same address.
  port = FreeLoopbackPort();
}

std::unique_ptr<ServerProcess> LiveBinaryTest::Start(std::vector<std::string> launcher) {
  auto args = ServerArgs(p, fmt::format("127.0.0.1:{}", port));
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  auto server = std::make_unique<ServerProcess>(tmp, root, std::move(args),
                                                std::vector<std::string>{}, std::move(launcher));
  // EXPECT, since a fatal assertion needs a function returning void; the caller gets the server
  // even after a failure.
  EXPECT_TRUE(server->Await("READY=1")) << "READY=1 never came\n" << server->Log();
  // READY goes out before the listener is known to accept.
  const auto ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // A process that has died ends the wait at once instead of using up the 120 s.
  while (Send("GET", "/healthz", {}).status != 200 && !server->Exited()) {
    if (std::chrono::steady_clock::now() > ceiling) {
      ADD_FAILURE() << "/healthz did not answer 200 within 120 s after READY=1\n" << server->Log();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The page carries the session's token masked with a fresh pad (128 hex digits).
  static const std::regex meta(R"re(<meta name="csrf-token" content="([0-9a-f]{128})">)re");
  for (auto& [name, w] : who) {
    auto page = Send("GET", "/profile", {CookieOf(name)});
    std::smatch m;
    EXPECT_TRUE(std::regex_search(page.body, m, meta)) << name << ": " << page.status;
    // Without a match `m` is empty, and a token from an earlier Start is cleared.
    w.csrf = m.size() > 1 ? m[1].str() : "";
  }
  return server;
}

apitest::Reply LiveBinaryTest::Send(const std::string& method, const std::string& target,
                                    std::vector<std::string> headers, const std::string& body) {
  apitest::Call c;
  c.method = method;
  c.url = fmt::format("{}://127.0.0.1:{}{}", scheme, port, target);
  c.headers = std::move(headers);
  c.body = body;
  // A POST with an empty `body` still counts as having one.
  c.hasBody = method != "GET";
  return apitest::Do(c);
}

}  // namespace dodive::testutil
