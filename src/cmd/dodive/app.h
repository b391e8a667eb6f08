// The dodive executable: the offline subcommands and the long-running server.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/ipnet.h"

namespace dodive::app {

// Version and commit fixed when the executable is built.
const char* Version();
const char* Commit();

// Runs the program with the arguments behind its name; the result is the exit code.
int Main(const std::vector<std::string>& args);

// Server flags, with the defaults of the command line.
struct ServerFlags {
  std::string addr;
  std::string db;
  std::string haproxy_config;
  std::string haproxy_socket;
  std::string haproxy_master_socket;
  std::string cert_dir;
  std::string source_dir;
  std::string admin_user;
  std::string admin_pass;
  std::chrono::nanoseconds stats_interval{};
  std::chrono::nanoseconds db_interval{};
  std::string tls_cert;
  std::string tls_key;
  std::string http_redirect;
  std::string trusted_proxies;
  bool allow_self_update = true;
  std::string metrics_token;
  std::string update_server;
  std::string crowdsec_lapi;
  std::string crowdsec_key;
  int64_t max_connections = 0;
  bool version = false;

  bool HTTPS() const { return !tls_cert.empty() && !tls_key.empty(); }
};

// Parses the server flags; a help request or a usage error yields the exit code (0 or 2)
// after writing to standard error.
Result<ServerFlags> ParseServerFlags(const std::vector<std::string>& args, int* exit_code);

// Secrets that may come from the environment instead of the command line (so they do not
// show in the process list): the flag wins; the variable is removed in every case.
inline constexpr const char* kEnvAdminPass = "ZERV_ADMIN_PASS";
inline constexpr const char* kEnvMetricsToken = "ZERV_METRICS_TOKEN";
inline constexpr const char* kEnvCrowdSecKey = "ZERV_CROWDSEC_KEY";
std::string TakeSecret(const std::string& flag_value, const char* env_name);

// The directory of a path: up to, not including, its last "/"; "." without one.
std::string DirOf(const std::string& path);

// The port of the listen address as the administration backend port (8443 when missing,
// not a number or below 1).
int AdminBackendPort(const std::string& addr);

// The ports this process listens on beside HAProxy, which no proxy host may take: the web
// interface (`addr`), the HTTP redirect when set, and the ACME challenge server (8888).
// An address without a readable port adds nothing.
std::vector<int64_t> AppListenPorts(const std::string& addr, const std::string& http_redirect);

// The trusted-proxies flag: comma-separated CIDRs or single addresses (a network of one);
// invalid pieces are logged and skipped. Start-up parses it once for the web object and the
// ban manager.
std::vector<http::IPNet> ParseTrustedProxies(const std::string& text);
// A network as prefix text with its host bits cleared: "10.0.0.0/8", "2001:db8::1/128".
std::string NetworkText(const http::IPNet& n);

// Offline subcommands; each returns its exit code.
int RunBackup(const std::vector<std::string>& args);
int RunRestore(const std::vector<std::string>& args);
int RunCertExport(const std::vector<std::string>& args);
// The server, after the flags were parsed.
int RunServer(ServerFlags flags);

}  // namespace dodive::app
