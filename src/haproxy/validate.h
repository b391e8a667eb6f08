// Checks of everything a proxy host puts into haproxy.cfg, with the German messages the
// proxy-host form shows. The same custom-directive judgement serves saving and rendering.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "store/proxy_hosts.h"
#include "store/settings.h"

namespace dodive::haproxy {

// The whole rule of the proxy-host form for one host with its servers, first failure only
// (German message): every field and every combination of fields the form refuses (TLS
// termination without host name or certificate, a redirect to HTTPS without TLS, ...), the
// allowed networks, and a certificate reference that names a bundle file of the certificate
// folder `cert_dir` (the form offers only those), and a listen port of the interface's own
// listeners (OwnListenerRefusal). The form and the switch that turns a host on hold a host to
// this one function; every restore road (CheckStoredRows) to ValidateProxyHosts; what needs the
// other hosts is HostConflicts.
Status ValidateProxyHost(const store::ProxyHost& h, const std::vector<store::ProxyBackend>& bes,
                         const std::string& cert_dir);
// The same with HAProxy's own certificate folder.
Status ValidateProxyHost(const store::ProxyHost& h, const std::vector<store::ProxyBackend>& bes);
// The same for every host of a list with its servers (`Backends`), first failure only, the
// message naming the host (the restore's check of its rows). A server on the interface is
// judged here without the resolver: by its address written as numbers, "localhost" or this
// machine's name; what a name answers today does not refuse a backup. Nor does a listen port of
// the interface's own listeners: which ports those are depends on how the service is started
// (its flags), so a host stored there is kept, and the apply leaves it out (OwnListenerRefusal).
Status ValidateProxyHosts(const std::vector<store::ProxyHost>& hosts, const std::string& cert_dir);
// The same for each host of the list: its refusal as ValidateProxyHosts words it, or empty.
std::vector<std::string> ProxyHostRefusals(const std::vector<store::ProxyHost>& hosts,
                                           const std::string& cert_dir);

// What the form checks of a host against the other active hosts: a port that an active host of
// the other mode holds, an internal name (slug) that an active host or the administration host
// has, and a second host without host names on the same address, port and mode. Built once
// from the active hosts, it answers for one host (the form) or for each of many (a restore)
// without asking the store again.
class HostConflicts {
 public:
  explicit HostConflicts(const std::vector<store::ProxyHost>& active);
  // One more active host (an inactive one is passed over), for hosts judged one after another
  // against those taken before them.
  void Add(const store::ProxyHost& h);
  // The form's refusal text for `h` beside the active hosts (other than `h` itself by its
  // ID); empty when there is none.
  std::string Of(const store::ProxyHost& h) const;

 private:
  struct Entry {
    int64_t id;
    std::string name;
  };
  // (listen address, port) -> mode -> hosts; by internal name (in name order); the hosts
  // without host names by (listen address, port, mode).
  std::map<std::pair<std::string, int64_t>, std::map<std::string, std::vector<int64_t>>> ports_;
  std::map<std::string, std::vector<Entry>> slugs_;
  std::map<std::tuple<std::string, int64_t, std::string>, std::vector<int64_t>> defaults_;
};

// The stored values of a host (its servers included) that the configuration joins into its
// lines, checked as the form checks them: name, mode, listen address and port (port 80 and the
// challenge server's port included; the interface's listeners are the apply's to judge), balance
// algorithm, host names, allowed networks, health-check path and expectation, upload limit, HSTS
// duration, time-outs, certificate reference and every server's name, address, port and limit. A
// row that never passed the form (a restored database, an edit beside the interface) could
// otherwise write lines of its own into haproxy.cfg. The German message names the host. The
// operator's own lines are judged line by line when the backend is written (RefusedCustomLines).
// Whether a server is the interface itself is not judged here (no name lookups): that answer
// changes with a name or an address of this machine, and the interface refuses HAProxy's relayed
// clients in any case.
Status CheckStoredHost(const store::ProxyHost& h);
// The same for every host of a list, first failure only.
Status CheckStoredHosts(const std::vector<store::ProxyHost>& hosts);

// Every row of a database about to be restored (the upload, not the live database) that
// reaches the configuration or names a certificate file, held against what the forms store:
// each certificate's name and file (pki::Manager::BundlePath and RecordFile; a path of another
// certificate folder is rewritten in the upload to the file of that name in `cert_dir`, and the
// hosts' references with it), each proxy host's columns as the form writes them (flags 0 or 1,
// whole numbers) and the host with its servers by the form's whole rule (ValidateProxyHosts: a
// server's name is not looked up),
// each active host beside the others (HostConflicts), each ban (an address as the ban form
// takes it), the ban allowlist, the ban and performance settings within their forms' bounds
// (a value the form never stores is refused, not read as the default) and the administration
// domain's host name and networks. A restore refuses a backup that carries such a row; the
// German message names the table and the row.
Status CheckStoredRows(store::DB& db, const std::string& cert_dir);

// The same rule for a database taken in row by row (store::ImportRows): each certificate, ban,
// allowlist entry and setting as it goes in; the hosts once their servers are in, each by the
// form's whole rule with its servers and beside the active hosts taken before it (the older of
// two that conflict stays), a refused host leaving with its servers. Each refusal reads as
// CheckStoredRows' would, so two rows refused for the same reason are two lines.
class StoredRowGate {
 public:
  explicit StoredRowGate(std::string cert_dir) : cert_dir_(std::move(cert_dir)) {}
  // The tables the gate needs before the others, in this order.
  static std::vector<std::string> Order();
  // One row of `table` just inserted (row id `rowid`): its refusal, or nothing.
  Status Row(store::DB& db, std::string_view table, int64_t rowid) const;
  // Every row of `table` is in: removes what the rule refuses there, naming each.
  Status TableDone(store::DB& db, std::string_view table,
                   const std::function<void(std::string)>& refused) const;

 private:
  std::string cert_dir_;
};

// 1..253 characters: an optional "*." label, then labels of letters, digits and inner hyphens.
bool ValidateHostname(std::string_view s);
// 1..64 characters, "^[a-zA-Z0-9][a-zA-Z0-9_\-]*$" (backend servers, runtime commands).
bool ValidateBackendName(std::string_view s);
// "*" or an IPv4/IPv6 address without brackets.
bool ValidateListenAddress(std::string_view s);
// An IP address or a host name; never empty and no control characters.
bool ValidateBackendAddress(std::string_view s);
bool ValidateMode(std::string_view s);
bool ValidatePort(int64_t port);
bool ValidateBalanceAlgorithm(std::string_view s);
// "ready", "drain" or "maint" (runtime server-state command).
bool ValidateServerState(std::string_view s);

// The operator's own backend directives (empty text is accepted).
Status ValidateCustomConfig(std::string_view text);
// The judgement of one custom line, shared by saving and rendering: true when the line may be
// written into a backend section. Empty lines and comments are not judged here.
bool CustomLineAllowed(std::string_view line);
// A custom line without its surrounding white space (blanks, tabs, carriage returns...).
std::string_view TrimCustomLine(std::string_view line);
// A line of a stored custom text that the backend section leaves out: its number (counting
// every line from 1), its trimmed text and why, in German. A text stored before a rule was
// added can hold such lines (a restore refuses them); the host's form lists them.
struct RefusedCustomLine {
  int Number = 0;
  std::string Text;
  std::string Reason;
};
std::vector<RefusedCustomLine> RefusedCustomLines(std::string_view text);

// The file name a stored certificate path stands for (pki::IsBundleFileName): letters, digits
// and ". _ - * @ +", not beginning with a dot, so that it can never change a certificate-list
// line or leave the folder.
bool ValidateCertFileName(std::string_view name);

// Listen ports the system itself uses beside HAProxy's own ports: the ACME challenge server
// (8888, always) and the web interface's listener ports (start-up sets them from its flags;
// 8080 until then). A proxy host may not listen on any of them.
void SetAppListenPorts(std::vector<int64_t> ports);
// Whether a backend server at address:port would be the web interface itself: one of its
// listener ports (not the ACME challenge server's) on a loopback or unspecified address, an
// address of this machine's interfaces, "localhost" or this machine's host name. The address is
// read as HAProxy reads it (every numeric form of the C library, "127.1" and "0x7f000001"
// included; IPv6 in any spelling, in brackets too; a name through the resolver, hosts file
// first), so no spelling passes that HAProxy would connect to the interface with.
// ValidateProxyHost refuses such a server for every host but the administration host (the one
// with a hop secret). The names of one check are looked up together by plain getaddrinfo on a
// few threads of our own, within 3 s for all of them; a name without an answer by then stands
// for nothing here and is logged as not checked. A lookup left at the bound ends on its own.
bool IsOwnWebListener(std::string_view address, int64_t port);
inline constexpr int64_t kACMEChallengePort = 8888;
// A listen port that no configuration may give a host: port 80 (kPort80Refusal) and the ACME
// challenge server's, each refused in German.
Status CheckListenPort(int64_t port);
// Why a host may not listen on `port` while the service runs as it was started: one of the web
// interface's listener ports (SetAppListenPorts; the challenge server's is CheckListenPort's).
// Empty when it may. The form refuses a save with this text; a host stored there (saved under
// other flags, restored, taken back from the service account) is kept, left out of what the
// apply hands to HAProxy (so the other hosts deploy and the listener keeps its port) and named
// on the health page and in its form.
std::string OwnListenerRefusal(int64_t port);
// Why a proxy host may not listen on port 80 (the form says it at the field before the submit).
inline constexpr const char* kPort80Refusal =
    "Port 80 ist reserviert (interner HTTP→HTTPS-Redirect + ACME-Challenge). Für eine "
    "Weiterleitung TLS-Terminierung mit 'HTTP erzwingen' aktivieren, sonst einen anderen Port "
    "wählen.";
// The words of the refusal of a TLS listener for which no host has a certificate; the form
// takes a refusal holding them for one that its certificate hint answers.
inline constexpr const char* kNoCertRefusal =
    "HAProxy würde einen TLS-Listener ohne Zertifikat ablehnen";

// The largest upload limit of a host, in MB (1 TiB): its byte count stays far inside what
// HAProxy compares.
inline constexpr int64_t kMaxUploadMB = 1048576;
// The HSTS durations the form offers, in days (0 is off).
inline constexpr int64_t kHSTSDayChoices[] = {1, 30, 180, 365};
bool ValidHSTSDays(int64_t days);
// A host's server and queue time-outs, in seconds: 0 (the default) up to one day.
inline constexpr int64_t kMaxTimeoutSeconds = 86400;
bool ValidTimeoutSeconds(int64_t seconds);

// The numeric fields of the performance form in form order, with their bounds (a stored 0 is
// unset: HAProxy's or the system's default) and the setting each one holds.
struct PerfBound {
  const char* key;
  int min;
  int max;
  int store::PerfSettings::*field;
};
const std::vector<PerfBound>& PerfBounds();
// The key of a field HAProxy itself would refuse inside the bounds, or empty.
std::string PerfHAProxyRefusal(const store::PerfSettings& p);
// Stored tuning values held to the form's bounds (each 0 or within them): the render stops at
// values the form never stores.
Status CheckPerfBounds(const store::PerfSettings& p);
// CheckPerfBounds and nothing HAProxy would refuse (PerfHAProxyRefusal): what a restore takes.
Status CheckPerfSettings(const store::PerfSettings& p);
// The stored rows of the tuning settings as the performance page stores them, before the getter
// reads them: each number a whole number, 0 (unset) or within its bounds, an empty row counting
// as unset; TLS tickets and compression "on", "off" or empty; the two switches "true" or
// "false" (also "1", "0" or empty); then CheckPerfSettings. A text the getter would quietly read
// as unset is refused (German, naming the setting and its text).
Status CheckPerfSettingRows(store::DB& db);

}  // namespace dodive::haproxy
