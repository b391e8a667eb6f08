/*
 * Checks how the server's flags and environment variables turn into the values it runs with:
 * folder, ports, trusted networks, secrets and default locations. The functions are called
 * directly, without starting the server. Environment and path layout belong to the whole process,
 * so a test that changes them has to leave nothing behind for the next one.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "cmd/dodive/app.h"
#include "log/log.h"
#include "paths/paths.h"

using namespace dodive;
using namespace std::chrono_literals;

TEST(ServerFlags, DerivedValues) {
  EXPECT_EQ(app::DirOf("/var/lib/dodi-ve/zerv.db"), "/var/lib/dodi-ve");
  EXPECT_EQ(app::DirOf("zerv.db"), ".");
  // The text before the last slash is empty here and stays so; adding "/name" to it gives a path
  // in the root folder.
  EXPECT_EQ(app::DirOf("/zerv.db"), "");
  // Without a usable port the answer is 8443. That covers a missing or empty port, 0, a negative
  // number and a service name such as "https", which is not looked up.
  for (auto [addr, port] : std::vector<std::pair<std::string, int>>{{":9443", 9443},
                                                                    {"0.0.0.0:8080", 8080},
                                                                    {"[::1]:7000", 7000},
                                                                    {"localhost", 8443},
                                                                    {":https", 8443},
                                                                    {":0", 8443},
                                                                    {":-5", 8443},
                                                                    {":", 8443}}) {
    EXPECT_EQ(app::AdminBackendPort(addr), port) << addr;
  }
  EXPECT_EQ(app::AppListenPorts(":9443", ""), (std::vector<int64_t>{9443, 8888}));
  EXPECT_EQ(app::AppListenPorts("127.0.0.1:8080", ":80"), (std::vector<int64_t>{8080, 80, 8888}));
  // Unlike AdminBackendPort, this list has no fallback: an address without a usable port adds
  // nothing, and 8888 alone remains.
  EXPECT_EQ(app::AppListenPorts("localhost", ":0"), (std::vector<int64_t>{8888}));
}

TEST(ServerFlags, TrustedProxies) {
  // Has to exist before the parsing, or the warnings would be missed.
  log::Capture cap;
  auto nets =
      app::ParseTrustedProxies("10.1.2.3/8, ,192.168.1.5,bad,2001:db8::1, ::1/128,1.2.3.4/33");
  std::vector<std::string> got;
  for (const auto& n : nets) got.push_back(app::NetworkText(n));
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.0/8", "192.168.1.5/32", "2001:db8::1/128",
                                           "::1/128"}));
  EXPECT_TRUE(cap.Contains("WARN: ignoring invalid --trusted-proxies entry \"bad\""));
  EXPECT_TRUE(cap.Contains("WARN: ignoring invalid --trusted-proxies entry \"1.2.3.4/33\""));
  EXPECT_TRUE(app::ParseTrustedProxies("").empty());
  // Parsed once, matched as parsed: the web object and the ban manager get the same networks.
  EXPECT_TRUE(nets[0].Contains(*http::IPAddr::Parse("10.200.0.1")));
  EXPECT_FALSE(nets[1].Contains(*http::IPAddr::Parse("192.168.1.6")));
}

TEST(ServerFlags, SecretsFromEnvironmentAreRemoved) {
  setenv("ZERV_METRICS_TOKEN", "from-env", 1);
  EXPECT_EQ(app::TakeSecret("", app::kEnvMetricsToken), "from-env");
  EXPECT_EQ(std::getenv("ZERV_METRICS_TOKEN"), nullptr);
  setenv("ZERV_ADMIN_PASS", "from-env", 1);
  // The flag wins, yet the variable is removed all the same.
  EXPECT_EQ(app::TakeSecret("flag", app::kEnvAdminPass), "flag");
  EXPECT_EQ(std::getenv("ZERV_ADMIN_PASS"), nullptr);
}

// The location flags default to the process's layout: a server started by a test on its own
// folder reaches only that folder's HAProxy files and sockets, never the machine's.
TEST(ServerFlags, LocationsDefaultToTheLayout) {
  int code = 0;
  auto prod = app::ParseServerFlags({}, &code);
  ASSERT_TRUE(prod);
  EXPECT_EQ(prod->haproxy_master_socket, "/run/haproxy-master.sock");
  EXPECT_EQ(prod->db, "/var/lib/dodi-ve/zerv.db");
  paths::Set(paths::Paths::UnderRoot("/tmp/layout"));
  auto f = app::ParseServerFlags({}, &code);
  // Put back before the assertion, which could leave the test early with the layout still changed.
  paths::Set(paths::Paths{});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->haproxy_master_socket, "/tmp/layout/run/haproxy-master.sock");
  EXPECT_EQ(f->haproxy_socket, "/tmp/layout/run/haproxy/admin.sock");
  EXPECT_EQ(f->haproxy_config, "/tmp/layout/etc/haproxy/haproxy.cfg");
  EXPECT_EQ(f->cert_dir, "/tmp/layout/etc/haproxy/certs");
  EXPECT_EQ(f->db, "/tmp/layout/var/lib/dodi-ve/zerv.db");
}
