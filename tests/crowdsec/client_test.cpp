// The decision client against a real CrowdSec Local API (crowdsec -no-cs -no-capi on
// 127.0.0.1:8090 in this test's network namespace, decisions made with cscli), and against a
// loopback stand-in for the faults: server errors and broken answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "crowdsec/client.h"
#include "crowdsec/local_api.h"
#include "exec/exec.h"
#include "testutil/testutil.h"

namespace dodive::crowdsec {
namespace {

using namespace std::chrono_literals;

// Ends in a slash while CannedServer::url() does not, so both forms get polled.
constexpr const char* kLAPI = "http://127.0.0.1:8090/";

// Each step builds on the set left by the one before, so the order of cscli calls and polls
// matters.
TEST(CrowdSecClient, FollowsTheRealDecisionStream) {
  testutil::TempDir tmp;
  LocalAPI lapi(tmp.str());
  ASSERT_TRUE(lapi.Start()) << testutil::ReadFile(tmp / "crowdsec.log");
  std::string key = lapi.Bouncer("dodi-ve");
  ASSERT_FALSE(key.empty());

  Client c;
  EXPECT_FALSE(c.Configured());
  auto none = c.Poll();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().err.message, "crowdsec: not configured");

  c.SetConfig(kLAPI, key);
  // Only the first two of these four may reach the set: a /7 is too wide, and captcha is not a
  // ban.
  ASSERT_TRUE(lapi.Cscli({"decisions", "add", "--ip", "198.51.100.7", "--duration", "4h"}));
  ASSERT_TRUE(lapi.Cscli({"decisions", "add", "--range", "10.0.0.0/8", "--duration", "1h"}));
  ASSERT_TRUE(lapi.Cscli({"decisions", "add", "--range", "12.0.0.0/7", "--duration", "1h"}));
  ASSERT_TRUE(lapi.Cscli({"decisions", "add", "--ip", "198.51.100.8", "--type", "captcha"}));
  auto before = clock::Now();
  auto first = c.Poll();
  ASSERT_TRUE(first) << first.error().err.message;
  // The value of a successful poll tells whether the set changed: true here, false on the quiet
  // poll, true again after the delete.
  EXPECT_TRUE(*first);
  EXPECT_EQ(c.CIDRs(), (std::vector<std::string>{"10.0.0.0/8", "198.51.100.7"}));
  auto snap = c.Snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].value, "198.51.100.7") << "later end first";
  EXPECT_EQ(snap[0].scope, "Ip");
  EXPECT_EQ(snap[0].origin, "cscli");
  // The ban was added for 4h just before `before` was taken, so it ends slightly earlier than
  // before + 4h; the lower bound allows one minute for that gap.
  EXPECT_GT(snap[0].until, before + 3h + 59min);
  EXPECT_LE(snap[0].until, clock::Now() + 4h);

  // Increments: nothing new, then a delete.
  auto quiet = c.Poll();
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(*quiet);
  ASSERT_TRUE(lapi.Cscli({"decisions", "delete", "--ip", "198.51.100.7"}));
  auto del = c.Poll();
  ASSERT_TRUE(del);
  EXPECT_TRUE(*del);
  EXPECT_EQ(c.CIDRs(), std::vector<std::string>{"10.0.0.0/8"});

  // The same configuration again keeps everything; a wrong key is refused and keeps the set.
  c.SetConfig(kLAPI, key);
  EXPECT_EQ(c.Count(), 1u);
  c.SetConfig("http://127.0.0.1:8090", "wrong-key");
  // SetConfig itself empties the set, with no poll in between.
  EXPECT_EQ(c.Count(), 0u) << "a new configuration starts over";
  c.SetConfig(kLAPI, key);
  ASSERT_TRUE(c.Poll());
  // The range was already delivered to this key, so an increment would not bring it again; a count
  // of 1 shows that the full set was asked for.
  EXPECT_EQ(c.Count(), 1u) << "startup again: the whole set";
  Client wrong;
  wrong.SetConfig(kLAPI, "wrong-key");
  auto denied = wrong.Poll();
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().status, 403);
  EXPECT_TRUE(denied.error().IsAuth());
  EXPECT_EQ(denied.error().err.message, "crowdsec LAPI: HTTP 403");
  Error e = denied.error().err;
  wrong.NoteResult(&e);
  EXPECT_EQ(wrong.GetHealth().lastErr, "crowdsec LAPI: HTTP 403");
  // Null stands for success: it clears the last error and leaves the time of the last success set.
  wrong.NoteResult(nullptr);
  EXPECT_EQ(wrong.GetHealth().lastErr, "");
  EXPECT_NE(wrong.GetHealth().lastOKAt, clock::TimePoint{});
}

// A loopback server giving its canned HTTP answers in order, the last one again and again.
class CannedServer {
 public:
  // The list needs at least one answer, because the index below is capped at size - 1.
  explicit CannedServer(std::vector<std::string> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The address was bound with port 0, so the kernel chose a free port; getsockname has read it
    // back for url().
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    // Started after listen, so a client can connect as soon as the constructor returns.
    th_ = std::thread([this] {
      for (size_t n = 0;; ++n) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // The request is read once and not looked at: the answer depends only on how many
        // connections came before.
        char buf[4096];
        (void)!::read(c, buf, sizeof(buf));
        // With two answers, the connections get number 0, then 1, then 1 again.
        const std::string& a = answers_[std::min(n, answers_.size() - 1)];
        (void)!::send(c, a.data(), a.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // Shutting down the socket makes a blocked accept fail, which ends the loop; otherwise the join
  // would wait for ever. The join itself is needed because destroying a joinable std::thread
  // terminates the program.
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    th_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::vector<std::string> answers_;
  int fd_ = -1;
  int port_ = 0;
  std::thread th_;
};

// Announces the close because the server gives one answer per connection.
std::string Http(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST(CrowdSecClient, FaultsLeaveTheSetAndSayWhy) {
  // Two of the four entries belong in the set. The second spells its scope and type as "range" and
  // "BAN", so letter case must not matter; ::/8 is too wide, and a country is not an address.
  const std::string set = Http(200, R"({"new":[{"duration":"1h","origin":"crowdsec","scenario":"s",
      "scope":"Ip","type":"ban","value":"192.0.2.1"},{"duration":"","scope":"range","type":"BAN",
      "value":"2001:db8::/16"},{"duration":"1h","scope":"Range","type":"ban","value":"::/8"},
      {"duration":"1h","scope":"Country","type":"ban","value":"DE"}],"deleted":null})");
  struct {
    std::string answer;
    // Compared as a prefix, since the text after "decode: " is left open. The redirect must
    // surface as status 302 and not be followed to the local file it names.
    const char* message;
  } faults[] = {
      {Http(500, "boom"), "crowdsec LAPI: HTTP 500"},
      {Http(401, R"({"message":"no"})"), "crowdsec LAPI: HTTP 401"},
      {Http(200, "{not json"), "crowdsec LAPI decode: "},
      {Http(200, R"({"new":5})"), "crowdsec LAPI decode: "},
      {Http(200, "[]"), "crowdsec LAPI decode: "},
      {"HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n",
       "crowdsec LAPI: HTTP 302"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.message);
    // The first poll gets the good set and the second the fault, so each row starts from a filled
    // client.
    CannedServer lapi({set, f.answer});
    Client c;
    c.SetConfig(lapi.url(), "k");
    ASSERT_TRUE(c.Poll());
    EXPECT_EQ(c.CIDRs(), (std::vector<std::string>{"192.0.2.1", "2001:db8::/16"}));
    // The ban without an end comes last in the snapshot, behind the one with an hour to go.
    EXPECT_EQ(c.Snapshot().back().until, clock::TimePoint{}) << "no duration: no end";
    auto r = c.Poll();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().err.message.starts_with(f.message)) << r.error().err.message;
    EXPECT_EQ(c.Count(), 2u) << "the set stays";
  }
  // Nothing listens: the transport error.
  Client off;
  off.SetConfig("http://127.0.0.1:1", "k");
  auto r = off.Poll();
  ASSERT_FALSE(r);
  // Status 0 means that no HTTP answer came at all.
  EXPECT_EQ(r.error().status, 0);
}

TEST(CrowdSecClient, AddressesAndValues) {
  for (const char* ok : {"http://127.0.0.1:8090", "https://lapi.example.org/", "HTTP://[::1]:8080"})
    EXPECT_EQ(CheckLAPIURL(ok), std::nullopt) << ok;
  // Refused are other schemes, a missing scheme or host, a user and password in the address, and a
  // space.
  for (const char* bad : {"", "file:///etc/passwd", "ftp://x", "http://", "http://user:pw@host/",
                          "http://:8080", "127.0.0.1:8090", "http://a b/"})
    EXPECT_NE(CheckLAPIURL(bad), std::nullopt) << bad;
  for (const char* ok : {"192.0.2.1", "10.0.0.0/8", "2001:db8::/16", "::1", " 192.0.2.1 "})
    EXPECT_TRUE(ValidDecisionValue(ok)) << ok;
  for (const char* bad : {"", "10.0.0.0/7", "::/8", "0.0.0.0/0", "DE", "1.2.3.4/33", "1.2.3.4/"})
    EXPECT_FALSE(ValidDecisionValue(bad)) << bad;
}

}  // namespace
}  // namespace dodive::crowdsec
