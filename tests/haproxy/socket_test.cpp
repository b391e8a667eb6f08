/*
 * Tests the runtime-socket client, the command builders and the reply parsers without a real
 * HAProxy. The client tests start a FakeSocket on a temporary path with a callback that plays the
 * peer; many callbacks choose their behaviour by the index of the accepted connection, so one test
 * can script a failure followed by a recovery. The count of accepted connections then shows
 * whether the client reused its connection or dialled again. Builders and parsers are plain text
 * functions, checked with literal commands and replies.
 */
#include "haproxy/socket.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "haproxy/fake_socket.h"
#include "testutil/testutil.h"

namespace dodive::haproxy {
namespace {

using namespace std::chrono_literals;
using testutil::FakeSocket;

// Spreads two limits over the four phases: the first covers dialling and the wait for the prompt,
// the second covers one command on a kept connection and a whole one-shot call.
SocketTimeouts Timeouts(std::chrono::milliseconds connect, std::chrono::milliseconds reply) {
  SocketTimeouts t;
  t.dial = connect;
  t.greeting = connect;
  t.exchange = reply;
  t.oneshot = reply;
  return t;
}

// The reply limit of 400 ms lies below the 700 ms for which the stuck peers sleep, so those peers
// run into it while the test stays quick.
SocketTimeouts Short() {
  return Timeouts(500ms, 400ms);
}

// For the tests that are not about a time-out: a loaded machine may take far longer than the
// short ones to run the stand-in, and a passed time-out would redial or cut the reply.
SocketTimeouts Patient() {
  return Timeouts(10s, 10s);
}

std::string Echo(const std::string& cmd) {
  return "reply to " + cmd;
}

TEST(SocketClient, KeepsOnePromptConnectionForManyCommands) {
  testutil::TempDir tmp;
  FakeSocket fake(tmp / "s.sock", [](int fd, int) { FakeSocket::Prompt(fd, Echo); });
  SocketClient c(tmp / "s.sock", Patient());
  EXPECT_FALSE(c.Connected());  // nothing is dialled before the first command
  auto a = c.Send("show info");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(*a, "reply to show info");
  auto b = c.Send("show stat");
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(*b, "reply to show stat");
  EXPECT_EQ(fake.Accepted(), 1);
  c.Reset();
  EXPECT_FALSE(c.Connected());
  ASSERT_TRUE(c.Send("x"));
  EXPECT_EQ(fake.Accepted(), 2);
}

TEST(SocketClient, DialFailureKeepsNoConnectionAndNextSendDialsAgain) {
  testutil::TempDir tmp;
  std::string path = tmp / "s.sock";
  SocketClient c(path, Short());
  auto r = c.Send("show info");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("dial " + path + ": ")) << r.error().message;
  EXPECT_FALSE(c.Connected());
  FakeSocket fake(path, [](int fd, int) { FakeSocket::Prompt(fd, Echo); });
  auto ok = c.Send("show info");
  ASSERT_TRUE(ok) << ok.error().message;
}

TEST(SocketClient, TruncatedReplyIsRetriedOnceOnAFreshConnection) {
  testutil::TempDir tmp;
  FakeSocket fake(tmp / "s.sock", [](int fd, int i) {
    // Index 0 is the first connection. The client speaks first on it, so the peer reads one line
    // before it writes the prompt; the second line read is the command itself.
    if (i == 0) {
      std::string line;
      FakeSocket::ReadLine(fd, &line);
      FakeSocket::Write(fd, "\n> ");
      FakeSocket::ReadLine(fd, &line);
      FakeSocket::Write(fd, "# pxname,svname\nfe_a,FRO");  // cut off mid-line
      return;
    }
    FakeSocket::Prompt(fd, Echo);
  });
  SocketClient c(tmp / "s.sock", Patient());
  auto r = c.Send("show stat");
  ASSERT_TRUE(r) << r.error().message;
  // The fragment of the first attempt must be gone: the result holds the second connection's
  // answer alone, and two accepted connections mean exactly one retry.
  EXPECT_EQ(*r, "reply to show stat");
  EXPECT_EQ(fake.Accepted(), 2);
}

TEST(SocketClient, PeerRestartedBehindAnOpenConnectionIsRedialled) {
  testutil::TempDir tmp;
  FakeSocket fake(tmp / "s.sock", [](int fd, int i) {
    if (i == 0) {
      std::string line;
      FakeSocket::ReadLine(fd, &line);
      FakeSocket::Write(fd, "\n> ");
      FakeSocket::ReadLine(fd, &line);
      // This reply is complete, prompt included, so the first Send succeeds. The client meets the
      // closed connection only when it sends "b", and has to dial again inside that call.
      FakeSocket::Write(fd, "old\n> ");
      return;  // the old process goes away
    }
    FakeSocket::Prompt(fd, [](const std::string&) { return std::string("new"); });
  });
  SocketClient c(tmp / "s.sock", Patient());
  ASSERT_EQ(*c.Send("a"), "old");
  auto r = c.Send("b");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "new");
}

TEST(SocketClient, SlowRepliesAreAssembledAcrossManyReads) {
  testutil::TempDir tmp;
  // The second line begins with ">" but no space follows, so it must not be taken for the end
  // marker "\n> ". The body's own final line break has to survive when the marker is cut off.
  std::string body = "Name: HAProxy\n>not the end\nPid: 42\n";
  FakeSocket fake(tmp / "s.sock", [&](int fd, int) {
    std::string line;
    FakeSocket::ReadLine(fd, &line);
    FakeSocket::WriteSlowly(fd, "\n> ", 1, 5ms);
    while (FakeSocket::ReadLine(fd, &line)) {
      // Body and marker make 35 + 3 = 38 bytes. In pieces of 3 the marker's line break ends the
      // twelfth piece and "> " forms the thirteenth, so a search for the marker within a single
      // read could miss it.
      FakeSocket::WriteSlowly(fd, body + "\n> ", 3, 2ms);
    }
  });
  SocketClient c(tmp / "s.sock", Patient());
  for (int i = 0; i < 2; ++i) {
    auto r = c.Send("show info");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, body);
  }
  EXPECT_EQ(fake.Accepted(), 1);
}

TEST(SocketClient, StuckPeerTimesOutAndLeavesTheClientUsable) {
  testutil::TempDir tmp;
  FakeSocket fake(tmp / "s.sock", [](int fd, int i) {
    // Two stuck connections are needed: the first Send uses one for its try and one for its retry
    // before it gives up. The second Send then gets the third connection, with index 2, which
    // answers.
    if (i < 2) {
      std::string line;
      FakeSocket::ReadLine(fd, &line);
      FakeSocket::Write(fd, "\n> ");
      FakeSocket::ReadLine(fd, &line);
      FakeSocket::Write(fd, "partial answer");
      std::this_thread::sleep_for(700ms);  // longer than the exchange time-out
      return;
    }
    FakeSocket::Prompt(fd, Echo);
  });
  SocketClient c(tmp / "s.sock", Short());
  auto r = c.Send("show stat");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("i/o timeout"), std::string::npos) << r.error().message;
  EXPECT_FALSE(c.Connected());
  auto ok = c.Send("show stat");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, "reply to show stat");
}

TEST(SocketClient, GreetingFailures) {
  testutil::TempDir tmp;
  {
    FakeSocket fake(tmp / "a.sock", [](int fd, int) {
      std::string line;
      FakeSocket::ReadLine(fd, &line);
      // 100 bytes without a prompt exceed the 64 the client reads while it waits for one. The
      // pause keeps the connection open, so the size limit ends the wait and not an end of file.
      FakeSocket::Write(fd, std::string(100, 'x'));
      std::this_thread::sleep_for(100ms);
    });
    SocketClient c(tmp / "a.sock", Short());
    auto r = c.Send("show info");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "HAProxy prompt not received within 64 bytes");
  }
  {
    FakeSocket fake(tmp / "b.sock", [](int fd, int) {
      std::string line;
      FakeSocket::ReadLine(fd, &line);
      // The line break is the first byte of the prompt, so the client is still waiting for the
      // rest when the connection ends. A retry would meet the same handler, so the error stands.
      FakeSocket::Write(fd, "\n");  // then hangs up
    });
    SocketClient c(tmp / "b.sock", Short());
    auto r = c.Send("show info");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "read prompt greeting: EOF");
    EXPECT_FALSE(c.Connected());
  }
}

TEST(SocketClient, UnknownCommandIsAnErrorNotData) {
  testutil::TempDir tmp;
  FakeSocket fake(tmp / "s.sock", [](int fd, int) {
    FakeSocket::Prompt(fd, [](const std::string& cmd) {
      if (cmd == "show bind") {
        return std::string(
            "Unknown command, but maybe one of the following ones is a better match:\n"
            "  show backend  : list backends\n\n");
      }
      return std::string("ok\n");
    });
  });
  SocketClient c(tmp / "s.sock", Patient());
  auto r = c.Send("show bind");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kRefusedKind));
  EXPECT_EQ(r.error().message,
            "\"show bind\": Unknown command, but maybe one of the following ones is a better "
            "match:");
  // The connection itself is fine and stays in use.
  EXPECT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send("show info"));
  EXPECT_EQ(fake.Accepted(), 1);
}

TEST(SocketClient, CommandsWithLineBreaksAreNotSent) {
  testutil::TempDir tmp;
  FakeSocket fake(tmp / "s.sock", [](int fd, int) { FakeSocket::Prompt(fd, Echo); });
  SocketClient c(tmp / "s.sock", Patient());
  // HAProxy ends a command at the line break, so the rest would run as a second command. The check
  // comes before dialling: the accepted count stays 0 for the client and for the one-shot call.
  EXPECT_FALSE(c.Send("show info\nshutdown sessions"));
  EXPECT_FALSE(SendCommand(tmp / "s.sock", "a\rb", Patient()));
  EXPECT_EQ(fake.Accepted(), 0);
}

TEST(SocketClient, CloseSaysQuit) {
  testutil::TempDir tmp;
  // Written by the peer's callback and read by the test while the peer runs, hence atomic.
  // Declared before the fake, whose callback refers to it and which is destroyed first.
  std::atomic<bool> quit{false};
  FakeSocket fake(tmp / "s.sock", [&](int fd, int) {
    std::string line;
    FakeSocket::ReadLine(fd, &line);
    FakeSocket::Write(fd, "\n> ");
    while (FakeSocket::ReadLine(fd, &line)) {
      if (line == "quit") quit = true;
      FakeSocket::Write(fd, "\n> ");
    }
  });
  SocketClient c(tmp / "s.sock", Patient());
  ASSERT_TRUE(c.Send("show info"));
  c.Close();
  EXPECT_FALSE(c.Connected());
  EXPECT_TRUE(testutil::WaitUntil([&] { return quit.load(); }));
}

TEST(SendCommand, ReadsUntilCloseOrDeadline) {
  testutil::TempDir tmp;
  // The index follows the order of the calls below, each of which opens one connection: 0 sends
  // all and closes, 1 stalls, 2 refuses. The call to none.sock doesn't reach this peer.
  FakeSocket fake(tmp / "s.sock", [](int fd, int i) {
    std::string line;
    FakeSocket::ReadLine(fd, &line);
    if (i == 0) {
      FakeSocket::WriteSlowly(fd, "a,b,c\n1,2,3\n", 4, 5ms);
      return;  // closes
    }
    if (i == 2) {
      FakeSocket::Write(fd,
                        "Unknown command, but maybe one of the following ones is a better "
                        "match:\n  help\n\n");
      return;
    }
    FakeSocket::Write(fd, "half");
    std::this_thread::sleep_for(700ms);  // past the deadline
  });
  auto full = SendCommand(tmp / "s.sock", "show stat", Patient());
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(*full, "a,b,c\n1,2,3\n");
  auto cut = SendCommand(tmp / "s.sock", "show stat", Short());
  // A one-shot call has no prompt to mark the end, so it takes what came before the deadline as
  // the answer and reports success. SocketClient reports the same stall as a time-out error.
  ASSERT_TRUE(cut) << cut.error().message;
  EXPECT_EQ(*cut, "half");
  auto unknown = SendCommand(tmp / "s.sock", "show bind", Patient());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(kRefusedKind));
  auto none = SendCommand(tmp / "none.sock", "show stat", Short());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message.starts_with("connect to socket " + (tmp / "none.sock")));
}

TEST(CommandBuilders, CheckEveryPartBeforeAnythingIsSent) {
  struct Case {
    Result<std::string> got;
    std::string want;  // command text, or error text after "!"
  };
  std::vector<Case> cases = {
      {buildSetServerStateCmd("be_http_shop", "srv-1", "maint"),
       "set server be_http_shop/srv-1 state maint"},
      {buildSetServerStateCmd("be_http_shop", "srv-1", "down"),
       "!invalid server state \"down\" (allowed: ready, drain, maint)"},
      {buildSetServerStateCmd("be shop", "s", "ready"), "!invalid backend name \"be shop\""},
      {buildSetServerStateCmd("be", "s 1", "ready"), "!invalid server name \"s 1\""},
      {buildSetServerStateCmd("be", "_s", "ready"), "!invalid server name \"_s\""},
      {buildSetServerStateCmd(std::string(65, 'a'), "s", "ready"),
       "!invalid backend name \"" + std::string(65, 'a') + "\""},
      {buildSetServerStateCmd("be", "s\x7f", "ready"), "!invalid server name \"s\\x7f\""},
      {buildSetServerWeightCmd("be", "s", 0), "set server be/s weight 0"},
      {buildSetServerWeightCmd("be", "s", 256), "set server be/s weight 256"},
      {buildSetServerWeightCmd("be", "s", 257), "!invalid weight 257 (allowed: 0-256)"},
      {buildSetServerWeightCmd("be", "s", -1), "!invalid weight -1 (allowed: 0-256)"},
      {buildACLCmd("add", "/etc/haproxy/zerv-banned.acl", "192.0.2.7", false),
       "add acl /etc/haproxy/zerv-banned.acl 192.0.2.7"},
      {buildACLCmd("del", "/x.acl", "2001:db8::1", false), "del acl /x.acl 2001:db8::1"},
      {buildACLCmd("add", "/x.acl", "10.0.0.0/8", true), "add acl /x.acl 10.0.0.0/8"},
      {buildACLCmd("add", "/x.acl", "2001:db8::/32", true), "add acl /x.acl 2001:db8::/32"},
      {buildACLCmd("add", "/x.acl", "10.0.0.0/8", false), "!invalid acl value \"10.0.0.0/8\""},
      {buildACLCmd("add", "/x.acl", "10.0.0.0/33", true), "!invalid acl value \"10.0.0.0/33\""},
      {buildACLCmd("add", "/x.acl", "10.0.0.1 ", false), "!invalid acl value \"10.0.0.1 \""},
      {buildACLCmd("add", "/x.acl", "10.0.0.1\t", false), "!invalid acl value \"10.0.0.1\\t\""},
      {buildACLCmd("add", "/x.acl", "", false), "!invalid acl value \"\""},
      {buildACLCmd("add", "/x.acl", "example.com", false), "!invalid acl value \"example.com\""},
      {buildACLCmd("add", "/x.acl", "1.2.3.4;shutdown", false),
       "!invalid acl value \"1.2.3.4;shutdown\""},
      {buildACLCmd("clear", "/x.acl", "1.2.3.4", false), "!invalid acl op \"clear\""},
      {buildACLCmd("add", "", "1.2.3.4", false), "!empty acl path"},
      {buildACLCmd("add", "/x.acl;show", "1.2.3.4", false), "!invalid acl path \"/x.acl;show\""},
      {buildACLCmd("get", "/x.acl", "1.2.3.4", false), "get acl /x.acl 1.2.3.4"},
      {buildShowACLCmd("/x.acl"), "show acl /x.acl"},
      {buildShowACLCmd("/x.acl 1"), "!invalid acl path \"/x.acl 1\""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(c.got) << "case " << i << ": " << *c.got;
      EXPECT_EQ(c.got.error().message, c.want.substr(1)) << "case " << i;
    } else {
      ASSERT_TRUE(c.got) << "case " << i << ": " << c.got.error().message;
      EXPECT_EQ(*c.got, c.want) << "case " << i;
    }
  }
}

TEST(CommandBuilders, RuntimeResponse) {
  EXPECT_TRUE(checkRuntimeResponse(""));
  EXPECT_TRUE(checkRuntimeResponse("\n"));
  auto r = checkRuntimeResponse("No such server.\n\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No such server.");
}

// The answers of HAProxy 2.6 to "show acl" and "get acl".
TEST(Parsers, ShowAndGetACL) {
  // Only the second column is kept, the pointer before it is dropped. Duplicates, order and upper
  // case stay as HAProxy printed them.
  auto entries =
      parseShowACL("0x55d5c5c6b8a0 1.2.3.4\n0x7f7e840463f0 1.2.3.4\n0x7f7e8c046570 2001:DB8::1\n");
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, (std::vector<std::string>{"1.2.3.4", "1.2.3.4", "2001:DB8::1"}));
  EXPECT_EQ(parseShowACL("\n")->size(), 0u);
  auto unknown = parseShowACL("Unknown ACL identifier. Please use #<id> or <file>.\n");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown ACL identifier. Please use #<id> or <file>.");

  const char* yes = R"(type=ip, case=sensitive, match=yes, idx=tree, pattern="1.2.3.4")";
  EXPECT_EQ(parseGetACL(yes, "1.2.3.4"), true);
  // The lookup matches the address; only an entry of exactly this text counts.
  EXPECT_EQ(parseGetACL(R"(type=ip, case=sensitive, match=yes, idx=tree, pattern="2001:DB8::1")",
                        "2001:db8::1"),
            false);
  // "No match" is the value false, not an error; an unknown list is an error, so a caller can tell
  // absent from unanswerable.
  EXPECT_EQ(parseGetACL("type=ip, case=sensitive, match=no\n", "1.2.3.5"), false);
  EXPECT_FALSE(parseGetACL("Unknown ACL identifier. Please use #<id> or <file>.", "1.2.3.4"));
}

// A "show stat" row with the given columns set and the others empty.
std::string Row(std::map<int, std::string> cols, int n = 80) {
  std::string s;
  // The separator goes before each column but the first, so n columns give n - 1 commas. Row({{1,
  // "b"}}, 3) gives ",b,".
  for (int i = 0; i < n; ++i) {
    if (i) s += ",";
    if (auto it = cols.find(i); it != cols.end()) s += it->second;
  }
  return s;
}

TEST(Parsers, ShowStat) {
  // Among the good rows stand ones that must vanish: stats, the tlsrouter frontend, the tlsleg and
  // acme_challenge backends, and a row of 77 columns. The frontends among them carry 99 sessions,
  // so a wrongly counted one shows in the sum.
  std::string reply =
      "# pxname,svname,qcur\n" +
      Row({{0, "fe_http_all-443"},
           {1, "FRONTEND"},
           {4, "3"},
           {7, "100"},
           {8, "10"},
           {9, "20"},
           {17, "OPEN"},
           {46, "5"},
           {48, "70"},
           {75, "http"}}) +
      "\n" +
      Row({{0, "fe_tcp_all-22"},
           {1, "FRONTEND"},
           {4, "1"},
           {8, "1"},
           {9, "2"},
           {48, "x"},
           {75, "tcp"}}) +
      "\n" + Row({{0, "stats"}, {1, "FRONTEND"}, {4, "99"}}) + "\n" +
      Row({{0, "fe_tlsrouter_all-443"}, {1, "FRONTEND"}, {4, "99"}}) + "\n" +
      Row({{0, "be_tlsleg_all-443_plain"}, {1, "BACKEND"}}) + "\n" +
      Row({{0, "be_acme_challenge"}, {1, "BACKEND"}}) + "\n" +
      Row({{0, "fe_http_short"}, {1, "FRONTEND"}, {4, "99"}}, 77) + "\n" +
      // Server rows before their BACKEND row.
      Row({{0, " be_http_shop "},
           {1, " web1 "},
           {4, "2"},
           {5, "9"},
           {8, "11"},
           {9, "12"},
           {17, "UP"},
           {24, "7"},
           {36, "L4OK"},
           {56, "3"},
           {73, "10.0.0.1:80"},
           {75, "http"}}) +
      "\n" +
      Row({{0, "be_http_shop"}, {1, "web2"}, {17, "MAINT"}, {73, "10.0.0.2:80"}, {75, "http"}}) +
      "\n" + Row({{0, "be_tcp_ssh"}, {1, "BACKEND"}, {17, "DOWN"}, {75, "tcp"}}) + "\n" +
      Row({{0, "be_http_shop"},
           {1, "BACKEND"},
           {4, "2"},
           {8, "11"},
           {9, "12"},
           {17, "UP"},
           {75, "http"}}) +
      "\n\n";
  FullStats fs = parseFullStats(reply);
  ASSERT_EQ(fs.Frontends.size(), 2u);
  EXPECT_EQ(fs.Frontends[0].Name, "fe_http_all-443");
  EXPECT_EQ(fs.Frontends[0].DisplayName, "all-443");
  EXPECT_EQ(fs.Frontends[0].Status, "OPEN");
  EXPECT_EQ(fs.Frontends[0].SessionsTotal, 100);
  EXPECT_EQ(fs.Frontends[1].DisplayName, "all-22");
  // Sums of the two kept frontends: 3 + 1 = 4, 10 + 1 = 11 and 20 + 2 = 22. The empty column adds
  // nothing to the 5, and the non-numeric "x" counts as 0 beside the 70.
  EXPECT_EQ(fs.Aggregate, (Stats{4, 11, 22, 5, 70}));
  ASSERT_EQ(fs.Backends.size(), 2u);
  // The server rows came before the BACKEND row, with be_tcp_ssh in between, yet they have to end
  // in one entry. The first row's name was padded with spaces, so it is trimmed before it is
  // matched.
  const BackendAgg& shop = fs.Backends[0];
  EXPECT_EQ(shop.Name, "be_http_shop");
  EXPECT_EQ(shop.DisplayName, "shop");
  EXPECT_EQ(shop.Status, "UP");
  EXPECT_EQ(shop.Connections, 2);
  ASSERT_EQ(shop.Servers.size(), 2u);
  const BackendServerStatus& w1 = shop.Servers[0];
  EXPECT_EQ(w1.Server, "web1");
  EXPECT_EQ(w1.CheckStatus, "L4OK");
  EXPECT_EQ(w1.Max, 9);
  EXPECT_EQ(w1.LastChk, "3");
  EXPECT_EQ(w1.Downtime, 7);
  EXPECT_EQ(w1.Address, "10.0.0.1:80");
  EXPECT_EQ(shop.Servers[1].Status, "MAINT");
  EXPECT_EQ(fs.Backends[1].DisplayName, "ssh");
  EXPECT_EQ(fs.Backends[1].Mode, "tcp");

  nlohmann::json j = fs;
  EXPECT_EQ(j["aggregate"]["req_total"], 70);
  EXPECT_EQ(j["backends"][0]["servers"][0]["last_check"], "3");
  EXPECT_EQ(j["backends"][0]["servers"][0]["cur_sessions"], 2);
}

TEST(Parsers, ShowInfo) {
  // A repeated key takes its last value (Pid 12, not 10), a value that is no number becomes 0, and
  // spaces around a number are ignored. A line without a colon is skipped.
  HAProxyInfo i = parseInfo(
      "Name: HAProxy\nVersion: 2.6.12\nUptime: 0d 0h01m05s\nUptime_sec: 65\nPid: 10\n"
      "Pid: 12\nNbthread: x\nMaxconn:  4096 \nCurrConns: 3\nIdle_pct: 99\nno colon here\n");
  EXPECT_EQ(i.Version, "2.6.12");
  EXPECT_EQ(i.Uptime, "0d 0h01m05s");
  EXPECT_EQ(i.UptimeSec, 65);
  EXPECT_EQ(i.Pid, 12);
  EXPECT_EQ(i.Nbthread, 0);
  EXPECT_EQ(i.Maxconn, 4096);
  EXPECT_EQ(i.IdlePct, 99);
  EXPECT_EQ(nlohmann::json(i)["curr_conns"], 3);
}

TEST(Parsers, ShowSess) {
  // Six lines give three sessions. 0x2 and 0x3 have no backend and 0x6 has no source, so they are
  // dropped.
  auto s = parseSessions(
      "0x1: proto=tcpv4 src=192.0.2.1:5000 fe=fe_http_all-80 be=be_http_shop srv=web1 age=3s\n"
      "0x2: proto=unix_stream src=unix:1 fe=GLOBAL be=<NONE> srv=<none> age=0s\n"
      "0x3: proto=tcpv4 src=192.0.2.2:5001 fe=fe_http_all-80 be=<NONE> srv=<none> age=0s\n"
      "0x4: proto=tcpv6 src=2001:db8::1:443 fe=fe_tcp_all-22 be=be_tcp_ssh srv=s age=1m\n"
      "0x5: proto=? src=noport fe=f be=b\n"
      "0x6: proto=tcpv4 fe=f be=b\n");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].IP, "192.0.2.1");
  EXPECT_EQ(s[0].Port, "5000");
  EXPECT_EQ(s[0].Frontend, "all-80");
  EXPECT_EQ(s[0].Backend, "shop");
  EXPECT_EQ(s[0].Server, "web1");
  EXPECT_EQ(s[0].Age, "3s");
  // The port is split off at the last colon: 2001:db8::1:443 gives 2001:db8::1 and 443. A source
  // without a colon is all address and leaves the port empty.
  EXPECT_EQ(s[1].IP, "2001:db8::1");
  EXPECT_EQ(s[1].Port, "443");
  EXPECT_EQ(s[1].Backend, "ssh");
  EXPECT_EQ(s[2].IP, "noport");
  EXPECT_EQ(s[2].Port, "");
}

TEST(Parsers, ParseInt) {
  // Apart from surrounding spaces the whole text has to be a number; otherwise the result is 0,
  // which a caller can't tell from a real 0. The last case has 20 digits and exceeds int64_t,
  // whose maximum is about 9.2e18.
  EXPECT_EQ(parseInt(" 42 "), 42);
  EXPECT_EQ(parseInt("-7"), -7);
  EXPECT_EQ(parseInt(""), 0);
  EXPECT_EQ(parseInt("12abc"), 0);
  EXPECT_EQ(parseInt("99999999999999999999"), 0);
}

}  // namespace
}  // namespace dodive::haproxy
