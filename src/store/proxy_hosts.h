// Proxy hosts (one published site each) and the servers behind them: the records the HAProxy
// generator, the host validation and the proxy pages read and write.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "clock/clock.h"
#include "store/db.h"

namespace dodive::store {

struct ProxyBackend {
  int64_t ID = 0;
  int64_t ProxyHostID = 0;
  std::string Name;     // the HAProxy server name
  std::string Address;  // IP address or host name
  int64_t Port = 0;
  bool IsBackup = false;  // used only when no regular server is up
  bool IsActive = true;   // inactive servers are not rendered
  bool UseSSL = false;    // TLS towards the server
  bool SSLVerify = true;  // verify the server's certificate
  int64_t MaxConn = 0;    // 0: unlimited
  clock::TimePoint CreatedAt{};
  clock::TimePoint UpdatedAt{};
};

struct ProxyHost {
  int64_t ID = 0;
  std::string Name;                    // unique; its slug names the host's HAProxy backend
  std::vector<std::string> Hostnames;  // empty: the default host of its frontend
  std::string Mode = "http";           // "http" or "tcp"
  bool IsActive = true;
  std::string ListenAddress = "*";
  int64_t ListenPort = 80;
  bool ForceHTTPS = false;
  bool TLSTermination = false;
  std::string CertificatePath;
  std::string BalanceAlgorithm = "roundrobin";
  std::string Description;
  bool NTLMPassthrough = false;
  std::vector<std::string> AllowedCIDRs;  // empty: every source
  bool WebSocketEnabled = true;
  int64_t ServerTimeoutSeconds = 0;  // 0: the global default
  int64_t QueueTimeoutSeconds = 0;   // 0: HAProxy's default
  bool SecurityHeaders = false;
  int64_t HSTSDays = 0;  // 0: off
  bool ForwardedHeaders = false;
  bool ForwardedForOverwrite = false;
  std::string MailCertPath;  // dormant; carried through unchanged
  bool MailSendProxy = false;
  std::vector<ProxyBackend> Backends;  // filled by GetProxyHost only
  std::string CustomConfig;
  int64_t MaxUploadMB = 0;  // 0: no limit
  bool CacheEnabled = false;
  bool CacheImmutable = false;
  std::string HealthCheckType = "tcp";  // "http" or "tcp"
  std::string HealthCheckPath = "/";
  std::string HealthCheckExpect = "200-499";
  clock::TimePoint CreatedAt{};
  clock::TimePoint UpdatedAt{};
  bool DeviceCertAccess = false;
  bool DeviceCertAutoAssign = false;
  // Not stored and never serialised: filled before rendering.
  std::vector<std::string> DeviceCertSerials;
  bool EnrollExempt = false;
  bool SkipACMERoute = false;
  // The hop secret the backend sets (haproxy::kHopHeader); only the administration host has
  // one.
  std::string HopSecret;
};

// JSON forms served by the pages and JSON endpoints (times as RFC 3339 in UTC), the keys in the
// record's order in the ordered form.
void to_json(nlohmann::ordered_json& j, const ProxyBackend& b);
void to_json(nlohmann::ordered_json& j, const ProxyHost& h);
void to_json(nlohmann::json& j, const ProxyBackend& b);
void to_json(nlohmann::json& j, const ProxyHost& h);

// Every host ordered by name (byte order); backends not loaded.
Result<std::vector<ProxyHost>> ListProxyHosts(DB& db);
// Active hosts ordered by name; backends not loaded.
Result<std::vector<ProxyHost>> ListActiveProxyHosts(DB& db);
// The host with its backends ordered by id; nullopt when there is no such host.
Result<std::optional<ProxyHost>> GetProxyHost(DB& db, int64_t id);
// Inserts the writable columns and fills ID, CreatedAt and UpdatedAt; backends not written.
Status CreateProxyHost(DB& db, ProxyHost& h);
// Rewrites every writable column of row h.ID and sets updated_at; an unknown id is no error.
Status UpdateProxyHost(DB& db, const ProxyHost& h);
// Deletes the host; its backends and assignments follow the foreign keys.
Status DeleteProxyHost(DB& db, int64_t id);
// Replaces the host's servers by `backends` (in list order) in one transaction.
Status ReplaceBackends(DB& db, int64_t host_id, const std::vector<ProxyBackend>& backends);
// Every backend by host id, each list ordered by id; hosts without servers have no entry.
Result<std::map<int64_t, std::vector<ProxyBackend>>> ListAllBackends(DB& db);

// What the host list shows of a host, read without the rest of its columns.
struct ProxyHostSummary {
  int64_t ID = 0;
  std::string Name;
  std::vector<std::string> Hostnames;
  std::string Mode;
  bool IsActive = true;
  std::string ListenAddress;
  int64_t ListenPort = 0;
  bool TLSTermination = false;
  std::string CertificatePath;
  std::string Description;
  int64_t ServerCount = 0;
  // The domain of the certificate stored at CertificatePath (the first by domain where several
  // share the path); empty when none is or the host names no path.
  std::string CertificateDomain;
};

// Every host ordered by name (byte order) as the host list shows it: one read of the hosts
// (with their server counts) and one of the certificates' paths, nothing kept between calls (a
// host saved a moment ago reads as saved).
Result<std::vector<ProxyHostSummary>> ListProxyHostSummaries(DB& db);

// Every flag of the proxy hosts and their servers holds 0 or 1 and every number is a whole
// number, as the form writes them: a flag of 2 reads as on where a row is read whole but as
// off where a query asks for 1 (a host the page lists as active that HAProxy never gets). The
// first row that does not is refused, German, naming the host, the server and the column.
Status CheckProxyHostColumns(DB& db);
// The same for one host and its servers.
Status CheckProxyHostColumns(DB& db, std::optional<int64_t> host);

}  // namespace dodive::store
