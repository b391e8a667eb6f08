// The system pages of the administrators: the general settings page with the administration
// domain and the time card, performance and design, the network settings, and the diagnostics
// (debug switch, diagnostics file, network tools, port self-test, package and service states).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/server.h"
#include "api/web.h"
#include "base/error.h"
#include "clock/clock.h"
#include "haproxy/validate.h"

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
using PerfBound = haproxy::PerfBound;
// The field's value (0: unset) or nullopt when refused; the fields in form order are
// haproxy::PerfBounds.
std::optional<int> parsePerfField(const Values& form, const PerfBound& b);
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
// The host's adapters; `err` (when given) says why they could not be read.
std::vector<NetIface> listIfaces(std::string* err = nullptr);
bool validIfaceName(std::string_view name);
// Splits at blanks, tabs, line feeds, carriage returns, commas and semicolons.
std::vector<std::string> splitAddrList(std::string_view text);
void handleNetworkPage(Server& s, Request& r, Response& w);
void handleNetworkIPv6(Server& s, Request& r, Response& w);
void handleNetworkDNS(Server& s, Request& r, Response& w);
void handleNetworkFlush(Server& s, Request& r, Response& w);
void handleIfaceApply(Server& s, Request& r, Response& w);
void handleIfaceConfirm(Server& s, Request& r, Response& w);

// ---- debug mode and diagnostics ----
// Start-up: debug mode from the stored switch, into Server::debugOn and the process log.
void LoadDebugSwitch(Server& s);
// One diagnostic command's text: its output, "(keine Ausgabe)", or the failure forms.
std::string runCmdShort(std::chrono::milliseconds limit, const std::vector<std::string>& argv);
std::string buildDiagnostics(Server& s);
void handleDebugPage(Server& s, Request& r, Response& w);
void handleDebugToggle(Server& s, Request& r, Response& w);
void handleDebugDownload(Server& s, Request& r, Response& w);

// ---- package updates and unit states ----
struct PkgUpdate {
  std::string name, from, to;
  bool security = false;
};
struct ServiceState {
  std::string name, state, detail;
};
// The two short caches of the status menu (held by the web object).
struct StatusCaches;
std::shared_ptr<StatusCaches> NewStatusCaches();
std::vector<PkgUpdate> parseAptSimulation(std::string_view out);
// Whole hours since the index refresh and whether that is stale; (-1, true) when unknown.
std::pair<int, bool> aptIndexAgeFrom(std::optional<clock::TimePoint> t, clock::TimePoint now);
std::vector<ServiceState> classifyUnits(std::string_view output,
                                        const std::vector<std::string>& units);
void handleSystemUpdates(Server& s, Request& r, Response& w);
void handleServicesJSON(Server& s, Request& r, Response& w);

// ---- port self-test ----
// The public-address services (tests point them at local servers with their own CA).
void SetExternalIPServices(std::vector<std::string> urls, std::string caFile);
bool isGlobalUnicast(std::string_view ip);
// The appliance's public address: the first public address a service reports (`seenOutside`),
// else the host's first non-loopback IPv4 address, which says nothing about the way in from
// outside; empty when there is neither.
struct ExternalIP {
  std::string ip;
  bool seenOutside = false;
};
ExternalIP resolveExternalIP();
Result<std::string> httpFingerprint(const std::string& url, bool insecure);
void handlePortTest(Server& s, Request& r, Response& w);

// ---- network tools ----
std::string safeHost(std::string_view v);
std::string safeURL(std::string_view v);
std::string dialAddress(std::string_view host, std::string_view port);
std::string fmtSize(int64_t n);
std::string tlsVersionName(int v);
bool writeSSELine(StreamWriter& out, std::string_view line);
bool writeSSEDone(StreamWriter& out);
void handleToolsPage(Server& s, Request& r, Response& w);
void handleToolsPing(Server& s, Request& r, Response& w);
void handleToolsTraceroute(Server& s, Request& r, Response& w);
void handleToolsWhois(Server& s, Request& r, Response& w);
void handleToolsDNS(Server& s, Request& r, Response& w);
void handleToolsPortCheck(Server& s, Request& r, Response& w);
void handleToolsSSL(Server& s, Request& r, Response& w);
void handleToolsHTTP(Server& s, Request& r, Response& w);

}  // namespace dodive::api
