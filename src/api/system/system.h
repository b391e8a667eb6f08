// The system pages of the administrators: the general settings page with the administration
// domain and the time card, performance and design, the network settings, and the diagnostics
// (debug switch, diagnostics file, network tools, port self-test, package and service states).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/server.h"
#include "api/web.h"
#include "base/error.h"

namespace dodive::store {
struct PerfSettings;
}

namespace dodive::api {

void registerSystemRoutes(Server& s, const RouteGroups& g);

// ---- general settings and the administration domain ----
void handleSettingsPage(Server& s, Request& r, Response& w);
void handleAdminDomainSave(Server& s, Request& r, Response& w);
void handleAdminDomainDisable(Server& s, Request& r, Response& w);

// ---- the privileged network tool ----

// Output (standard output and error together, trimmed) and the run error of one command.
struct CmdResult {
  std::string output;
  std::optional<std::string> err;  // the run error, when the command failed
};
// `sudo -n /usr/local/sbin/dodi-ve-netcfg <args…>` (sudo only when not root), killed when the
// limit passes. A non-zero exit is an error naming only the exit status.
CmdResult runNetcfgTimeout(std::chrono::seconds limit, const std::vector<std::string>& args);
// A host command without the tool (5-second limit), same result form.
CmdResult runCmd(const std::vector<std::string>& argv,
                 std::chrono::milliseconds limit = std::chrono::seconds(5));

// ---- time ----
struct TimeStatus {
  std::string timezone;
  std::string system_time;
  int64_t unix_millis = 0;
  bool ntp_enabled = false;
  bool synced = false;
  std::string sync_source;
  std::string sync_server;
  std::string sync_offset;
  bool can_set = false;
  std::string error;
};
nlohmann::json TimeStatusJSON(const TimeStatus& t);
TimeStatus getTimeStatus();
std::vector<std::pair<std::string, std::string>> parseShowKVList(std::string_view text);
// (offset, server) when the text gives an offset.
std::optional<std::pair<std::string, std::string>> parseChronyTracking(std::string_view text);
std::optional<std::pair<std::string, std::string>> parseTimesyncStatus(std::string_view text);
// Seconds as a plain decimal text ("+1.234ms" -> "0.001234"), nullopt when not a duration.
std::optional<std::string> parseSystemdDuration(std::string_view text);
bool validZoneName(std::string_view zone);
std::vector<std::string> listTimezones();
void handleTimeStatusJSON(Server& s, Request& r, Response& w);
void handleTimezoneSave(Server& s, Request& r, Response& w);

// ---- performance and design ----
struct PerfBound {
  const char* key;
  int min;
  int max;
};
// The 14 numeric fields in form order.
const std::vector<PerfBound>& perfBounds();
// The field's value (0: unset) or nullopt when refused.
std::optional<int> parsePerfField(const Values& form, const PerfBound& b);
// The key HAProxy would refuse inside the bounds, or empty.
std::string perfHAProxyRefusal(const store::PerfSettings& p);
void handlePerformancePage(Server& s, Request& r, Response& w);
void handlePerfSettingsSave(Server& s, Request& r, Response& w);
void handleDesignPage(Server& s, Request& r, Response& w);
void handleDesignDefaultSave(Server& s, Request& r, Response& w);

// ---- network settings ----
struct NetIface {
  std::string Name;
  std::string MAC;
  std::string State;
  std::vector<std::string> IPv4;
  std::string Mode;
};
// The adapters from `ip -j addr show` output, without lo, wg*, docker*, veth*, br-*.
std::vector<NetIface> parseIfaces(std::string_view ipJSON);
std::vector<NetIface> listIfaces();
bool validIfaceName(std::string_view name);
// Splits at blanks, tabs, line feeds, carriage returns, commas and semicolons.
std::vector<std::string> splitAddrList(std::string_view text);
void handleNetworkPage(Server& s, Request& r, Response& w);
void handleNetworkIPv6(Server& s, Request& r, Response& w);
void handleNetworkDNS(Server& s, Request& r, Response& w);
void handleNetworkFlush(Server& s, Request& r, Response& w);
void handleIfaceApply(Server& s, Request& r, Response& w);
void handleIfaceConfirm(Server& s, Request& r, Response& w);

}  // namespace dodive::api
