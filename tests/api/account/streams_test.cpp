// The live streams end with the session that opened them: sign-out, a password change that
// ends the other sessions, a role change to viewer (the log stream only), the account's
// deletion. Real listener, real route table, real WebSocket clients.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "auth/auth.h"
#include "store/db.h"
#include "store/users.h"
#include "testutil/web.h"
#include "testutil/ws_client.h"

namespace dodive::api {
namespace {

using namespace std::chrono_literals;
using testutil::Session;
using testutil::WsClient;

// How a stream looks from the client: still open after the wait, ended by the server with a
// close frame, or dropped.
enum class Seen { Open, Closed, Dropped };

// A stream client whose read stays pending across waits.
struct Stream {
  WsClient c;
  boost::beast::flat_buffer buf;
  bool pending = false, finished = false;
  boost::beast::error_code ec;
};

Seen Watch(Stream& s, std::chrono::milliseconds within) {
  auto end = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (!s.pending) {
      s.pending = true;
      s.c.ws.async_read(s.buf, [&s](boost::beast::error_code ec, size_t) {
        s.pending = false;
        s.finished = true;
        s.ec = ec;
      });
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= end) return Seen::Open;
    s.c.io.restart();
    s.c.io.run_for(end - now);
    if (!s.finished) continue;
    s.finished = false;
    if (!s.ec) {
      s.buf.consume(s.buf.size());  // a frame of the stream: keep reading
      continue;
    }
    return s.ec == boost::beast::websocket::error::closed ? Seen::Closed : Seen::Dropped;
  }
}

class StreamSessions : public ::testing::Test, public testutil::SignedInWeb {
 protected:
  void SetUp() override {
    auto db = store::DB::Open(tmp / "dodive.db");
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
    StartWeb(*db_, {});
    ASSERT_FALSE(HasFatalFailure());
    Listen();
  }
  void TearDown() override { StopWeb(); }

  // A fresh sign-in of `user`.
  Session Another(const std::string& user) { return SignIn(user); }
  // Opens `path` with the session of `s`.
  void Open(Stream& st, const Session& s, const std::string& path) {
    std::string cookie = s.cookie.substr(std::string("Cookie: ").size());
    ASSERT_TRUE(st.c.Open(Port(), cookie, path)) << path << " " << st.c.status << " " << st.c.body;
  }

  std::unique_ptr<store::DB> db_;
};

// One sweep closes every stream of the ended session and leaves the others running: the long
// bound only covers a loaded machine; the watch checks every two seconds.
constexpr auto kEnds = 15s;

TEST_F(StreamSessions, SignOutEndsTheSessionsStreamsOnly) {
  Session tab = Another("admin"), other = Another("admin");
  Stream logs, mon, live, otherMon;
  Open(logs, tab, "/ws/logs");
  Open(mon, tab, "/ws/monitoring");
  Open(live, tab, "/ws/live");
  Open(otherMon, other, "/ws/monitoring");

  apitest::Reply r = PostForm(tab, "/logout", "");
  ASSERT_EQ(r.status, 303);
  EXPECT_EQ(Watch(logs, kEnds), Seen::Closed);
  EXPECT_EQ(Watch(mon, kEnds), Seen::Closed);
  EXPECT_EQ(Watch(live, kEnds), Seen::Closed);
  // The other session's stream was checked in the same sweeps and runs on.
  EXPECT_EQ(Watch(otherMon, 3s), Seen::Open);
  // Opening again with the ended session is refused at the upgrade.
  WsClient again;
  std::string cookie = tab.cookie.substr(std::string("Cookie: ").size());
  EXPECT_FALSE(again.Open(Port(), cookie, "/ws/monitoring"));
}

TEST_F(StreamSessions, PasswordChangeEndsTheOtherSessionsStreams) {
  Session here = Another("admin"), elsewhere = Another("admin");
  Stream mine, theirs;
  Open(mine, here, "/ws/monitoring");
  Open(theirs, elsewhere, "/ws/logs");
  apitest::Reply r = PostForm(here, "/profile/password",
                              "current_password=right-pass-1&new_password=other-pass-2"
                              "&confirm_password=other-pass-2");
  ASSERT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(r.Header("Location").find("error"), std::string::npos) << r.Header("Location");
  EXPECT_EQ(Watch(theirs, kEnds), Seen::Closed);
  EXPECT_EQ(Watch(mine, 3s), Seen::Open);
}

TEST_F(StreamSessions, RoleChangeAndDeletionEndWhatTheUserMayNoLongerRead) {
  store::User ops;
  ops.Username = "ops";
  ops.Email = "ops@localhost";
  ops.PasswordHash = *auth::HashPassword("right-pass-1");
  ops.Role = "admin";
  ASSERT_TRUE(store::CreateUser(*db_, ops));
  auto stored = store::GetUserByUsername(*db_, "ops");
  ASSERT_TRUE(stored && *stored);
  std::string id = std::to_string((*stored)->ID);
  Session s = Another("ops");
  Stream logs, mon;
  Open(logs, s, "/ws/logs");
  Open(mon, s, "/ws/monitoring");

  // A viewer may not read the request log: that stream ends, the metrics stream stays.
  apitest::Reply r = PostForm(admin, "/users/" + id + "/role", "role=viewer");
  ASSERT_EQ(r.status, 303);
  EXPECT_NE(r.Header("Location").find("role_changed"), std::string::npos) << r.Header("Location");
  EXPECT_EQ(Watch(logs, kEnds), Seen::Closed);
  EXPECT_EQ(Watch(mon, 3s), Seen::Open);

  // Without the account nothing stays.
  r = PostForm(admin, "/users/" + id + "/delete", "");
  ASSERT_EQ(r.status, 303);
  EXPECT_NE(r.Header("Location").find("deleted"), std::string::npos) << r.Header("Location");
  EXPECT_EQ(Watch(mon, kEnds), Seen::Closed);
}

}  // namespace
}  // namespace dodive::api
