#include "haproxy/bindcheck.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace dodive::haproxy
