// HAProxy's runtime API over its stats socket: one long-lived connection in interactive prompt
// mode shared by everything that talks to HAProxy at run time, a one-shot variant for
// diagnostics, the builders of the commands that change HAProxy's state, and the parsers of
// "show stat", "show info" and "show sess".
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace dodive::haproxy {

// Time limits of the socket exchanges. The defaults are the production values; tests shorten
// them to exercise slow and stuck peers.
struct SocketTimeouts {
  std::chrono::milliseconds dial{3000};
  std::chrono::milliseconds greeting{5000};
  std::chrono::milliseconds exchange{10000};
  // One-shot exchanges (SendCommand): the whole answer must arrive within this time.
  std::chrono::milliseconds oneshot{5000};
};

// The kind of an error that HAProxy answered itself (the connection is fine), for example
// "Unknown command" or a refused runtime change.
inline constexpr std::string_view kRefusedKind = "haproxy_refused";

class SocketClient {
 public:
  explicit SocketClient(std::string path, SocketTimeouts timeouts = {});
  ~SocketClient();
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  // One prompt-mode exchange on the persistent connection (dialled on first use). A failed
  // exchange is retried once on a fresh connection. A reply that HAProxy opens with
  // "Unknown command" is returned as an error of kind kRefusedKind.
  Result<std::string> Send(std::string_view command);
  // Closes and forgets the connection; the next Send dials again.
  void Reset();
  // Says "quit" (failure ignored), closes and forgets the connection.
  void Close();

  const std::string& Path() const { return path_; }
  bool Connected();

 private:
  Status connect();
  Result<std::string> doSend(std::string_view command);
  Result<std::string> readUntilPrompt(std::chrono::steady_clock::time_point deadline);
  void closeConn();

  std::string path_;
  SocketTimeouts timeouts_;
  std::mutex mu_;
  int conn_ = -1;
  // Buffered reader on conn_: bytes in buf_[rpos_, rlen_) are read but not yet consumed.
  std::vector<char> buf_;
  size_t rpos_ = 0;
  size_t rlen_ = 0;
};

// One exchange on a fresh connection without prompt mode, read until HAProxy closes it or the
// deadline passes. Only dial and write failures (and an "Unknown command" answer) are errors.
Result<std::string> SendCommand(const std::string& path, std::string_view command,
                                const SocketTimeouts& timeouts = {});
// The same on the master CLI, which keeps a connection open for further commands until the
// sending side is closed. With `peer_uid`, the user the socket's listening end runs as (the
// kernel's word, SO_PEERCRED), set once connected.
Result<std::string> SendMasterCommand(const std::string& path, std::string_view command,
                                      const SocketTimeouts& timeouts = {},
                                      uint32_t* peer_uid = nullptr);

// Command builders: the checked text of a runtime command, or why it is refused. The ACL
// operation is "add", "del" or "get".
Result<std::string> buildSetServerStateCmd(std::string_view backend, std::string_view server,
                                           std::string_view state);
Result<std::string> buildSetServerWeightCmd(std::string_view backend, std::string_view server,
                                            int64_t weight);
Result<std::string> buildACLCmd(std::string_view op, std::string_view path, std::string_view value,
                                bool cidr_allowed);
bool validACLPattern(std::string_view value, bool cidr_allowed);
// "show acl <path>": the runtime entries of one ACL file.
Result<std::string> buildShowACLCmd(std::string_view path);
// The values of a "show acl" reply, one per runtime entry (an entry added twice is listed
// twice); HAProxy's refusal (an ACL file the configuration does not load) is the error.
Result<std::vector<std::string>> parseShowACL(std::string_view reply);
// Whether a "get acl <path> <value>" reply names an entry of exactly that text.
Result<bool> parseGetACL(std::string_view reply, std::string_view value);
// HAProxy answers a successful "set server", "add acl" or "del acl" with an empty reply; any
// other text is the error.
Status checkRuntimeResponse(std::string_view reply);

// Parsed results.
struct Stats {
  int64_t Connections = 0;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  int64_t RequestsPerSec = 0;
  int64_t ReqTotal = 0;
  bool operator==(const Stats&) const = default;
};

struct FrontendStat {
  std::string Name;
  std::string DisplayName;
  std::string Mode;
  std::string Status;
  int64_t Connections = 0;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  int64_t RequestsPerSec = 0;
  int64_t SessionsTotal = 0;
};

struct BackendServerStatus {
  std::string Proxy;
  std::string Server;
  std::string Status;
  std::string CheckStatus;
  int64_t Cur = 0;
  int64_t Max = 0;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  std::string LastChk;
  int64_t Downtime = 0;
  std::string Address;
};

// A server an operator took out of service, by HAProxy's status of it: maintenance ("MAINT",
// also "MAINT (via …)" when it follows a tracked server) or drain. A server HAProxy holds in
// maintenance because its address does not resolve ("MAINT (resolution)") is an outage.
bool TakenOutOfService(std::string_view status);

struct BackendAgg {
  std::string Name;
  std::string DisplayName;
  std::string Mode;
  std::string Status;
  int64_t Connections = 0;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  std::vector<BackendServerStatus> Servers;
};

struct FullStats {
  Stats Aggregate;
  std::vector<FrontendStat> Frontends;
  std::vector<BackendAgg> Backends;
};

struct HAProxyInfo {
  std::string Version;
  std::string Uptime;
  int64_t UptimeSec = 0;
  // When the worker's load began (Unix seconds): its master re-executes at a reload, before it
  // reads the configuration.
  int64_t StartTimeSec = 0;
  int64_t Pid = 0;
  int64_t Nbthread = 0;
  int64_t Maxconn = 0;
  int64_t CurrConns = 0;
  int64_t IdlePct = 0;
};

struct Session {
  std::string IP;
  std::string Port;
  std::string Frontend;
  std::string Backend;
  std::string Server;
  std::string Age;
};

void to_json(nlohmann::json& j, const Stats& v);
void to_json(nlohmann::json& j, const FrontendStat& v);
void to_json(nlohmann::json& j, const BackendServerStatus& v);
// The server row with its keys in the order of the backend status answer.
void to_json(nlohmann::ordered_json& j, const BackendServerStatus& v);
void to_json(nlohmann::json& j, const BackendAgg& v);
void to_json(nlohmann::json& j, const FullStats& v);
void to_json(nlohmann::json& j, const HAProxyInfo& v);
void to_json(nlohmann::json& j, const Session& v);

FullStats parseFullStats(std::string_view reply);
HAProxyInfo parseInfo(std::string_view reply);
std::vector<Session> parseSessions(std::string_view reply);
// Decimal after trimming blanks; 0 when the text is no number.
int64_t parseInt(std::string_view s);

// Display names of the generated sections: the name without its generated prefix.
std::string FrontendDisplayName(std::string_view name);
std::string BackendDisplayName(std::string_view name);

}  // namespace dodive::haproxy
