/*
 * Checks the two halves of the bind check: reading listen addresses out of configuration text, and
 * test-binding the new ones. The parser is compared with a fixed list. For the test bind, a real
 * listener holds a loopback port while the previous configuration and the reported port owners
 * vary, so each outcome depends on those two inputs alone.
 */
#include "haproxy/bindcheck.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dodive::haproxy {
namespace {

TEST(BindCheck, ParseBindAddressesKeepsOnlyWhatATestBindCanCheck) {
  const std::string cfg =
      "global\n"
      "    stats socket /run/haproxy.sock mode 660 level admin\n"
      "frontend a\n"
      "    bind *:80\n"
      "    bind 127.0.0.1:8443 ssl crt-list /etc/haproxy/crt-list.txt alpn h2,http/1.1\n"
      "    bind :::443 v6only\n"
      "    bind [2001:db8::1]:8080,ipv4@10.0.0.1:8081  # two at once\n"
      "    bind ipv6@:9000\n"
      "    bind unix@/run/haproxy/leg.sock accept-proxy\n"
      "    bind /run/plain.sock\n"
      "    bind fd@3\n"
      "    bind 127.0.0.1:9000-9010\n"
      "    bind backend.example:80\n"
      "    bind 10.0.0.9:80 transparent\n"
      "    bind 127.0.0.1:0\n"
      "    bind 127.0.0.1:70000\n"
      "  # bind 127.0.0.1:1234\n";
  // Entries follow the order of the text, and a comma-separated bind gives one entry per address.
  // Wildcards become an empty address, so `*:80` is {false, "", 80, false} and `:::443 v6only`
  // sets both the first and the last flag. Sockets, descriptors, port ranges, host names,
  // transparent binds and ports 0 and 70000 yield nothing.
  std::vector<BindAddress> want = {
      {false, "", 80, false},
      {false, "127.0.0.1", 8443, false},
      {true, "", 443, true},
      {true, "2001:db8::1", 8080, false},
      {false, "10.0.0.1", 8081, false},
      {true, "", 9000, false},
  };
  EXPECT_EQ(ParseBindAddresses(cfg), want);
}

// A listener on 127.0.0.1 with SO_REUSEPORT, as any HAProxy binds: a test bind that set it too
// would share the port with it and prove nothing.
class SharedListener {
 public:
  SharedListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
    // The port stays zero, so the kernel picks a free one and getsockname reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // If a call fails, port_ stays 0, which the test asserts against before using it.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~SharedListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A new address whose port another listener holds is refused unless the driven HAProxy alone
// listens there; a port the running configuration binds is never test-bound.
TEST(BindCheck, APortInUseCountsOnlyWhenTheDrivenHAProxyAloneHoldsIt) {
  // Lives until the test ends, so the port stays held through every case.
  SharedListener other;
  ASSERT_NE(other.port(), 0);
  const std::string port = std::to_string(other.port());
  const std::string next = "frontend f\n    bind 127.0.0.1:" + port + "\n";
  using Own = std::optional<std::set<std::string>>;
  struct Case {
    const char* name;
    std::string previous;
    // Ports the driven HAProxy listens on, as decimal strings; nullopt means they could not be
    // determined, which counts as a refusal.
    Own own;
    bool ok;
  } cases[] = {
      {"held by another program", "", Own(std::set<std::string>{"1"}), false},
      {"owners unknown", "", std::nullopt, false},
      {"held by the driven HAProxy alone", "", Own(std::set<std::string>{port}), true},
      {"bound by the running configuration", "frontend f\n    bind *:" + port + "\n", std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = CheckNewBinds(c.previous, next, [&] { return c.own; });
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().message, "HAProxy kann 127.0.0.1:" + port +
                                        " nicht belegen: die Adresse ist von einem anderen "
                                        "Programm belegt; HAProxy wurde kein Signal gesendet");
      EXPECT_TRUE(st.error().Is(kErrBindInUse));
    }
  }
}

}  // namespace
}  // namespace dodive::haproxy
