#include "netsec/netsec.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

using namespace dodive;

TEST(Control, AddressTable) {
  const std::string ll = "forbidden range (link-local/multicast)";
  const std::string cg = "CGNAT metadata range 100.64.0.0/10";
  struct Case {
    const char* addr;
    std::string want;  // empty: allowed; else a part of the message
  } cases[] = {
      {"169.254.169.254:80", "blocked: destination 169.254.169.254 is in a " + ll},
      {"100.100.100.200:80", "blocked: destination 100.100.100.200 is in the " + cg},
      {"100.64.0.1:443", cg},
      {"100.127.255.255:443", cg},
      {"100.128.0.1:80", ""},
      {"100.63.255.255:80", ""},
      {"127.0.0.1:80", ""},
      {"10.0.0.1:80", ""},
      {"192.168.1.1:80", ""},
      {"224.0.0.251:5353", ll},
      {"239.1.2.3:80", ll},
      {"0.0.0.0:80", ll},
      {"[fe80::1]:443", "blocked: destination fe80::1 is in a " + ll},
      {"[ff02::1]:443", ll},
      {"[ff05::2]:443", ll},
      {"[::]:443", ll},
      {"[::1]:443", ""},
      {"[2001:db8::1]:443", ""},
      {"[::ffff:169.254.169.254]:80", "blocked: destination 169.254.169.254 is in a " + ll},
      {"[::ffff:100.64.1.1]:80", cg},
      {"[::ffff:127.0.0.1]:80", ""},
      {"example.com:443", ""},
      {"169.254.1.1", ll},  // no port: the whole text is the host
      {"fe80::1", ll},
  };
  for (auto& c : cases) {
    auto s = netsec::Control("tcp", c.addr);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.addr << ": " << (s ? "" : s.error().message);
    } else {
      ASSERT_FALSE(s) << c.addr;
      EXPECT_NE(s.error().message.find(c.want), std::string::npos)
          << c.addr << ": " << s.error().message;
    }
  }
  // The probe variant skips only the CGNAT test.
  EXPECT_TRUE(netsec::ControlProbe("100.100.100.200:80"));
  EXPECT_FALSE(netsec::ControlProbe("169.254.169.254:80"));
}

TEST(GuardCurl, RefusesBeforeTheSocketIsOpened) {
  // 0.0.0.0 is refused by the guard; were the guard missing, the kernel would route the attempt
  // to this host's closed port 1, so no outside address is ever dialled.
  CURL* h = curl_easy_init();
  ASSERT_NE(h, nullptr);
  curl_easy_setopt(h, CURLOPT_URL, "http://0.0.0.0:1/");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
  netsec::GuardCurl(h);
  CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  EXPECT_EQ(rc, CURLE_COULDNT_CONNECT);
  EXPECT_NE(netsec::LastRefusal().find("blocked: destination 0.0.0.0"), std::string::npos);
}
