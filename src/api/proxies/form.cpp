/*
 * Turns the submitted proxy-host form into a store::ProxyHost with its server rows, and lists the
 * field differences between two such records. parseProxyForm reads the fields through Fields,
 * refuses a few inputs at once with an empty form, then fills in defaults, clears HTTP settings
 * for other modes, collects the server rows and hands the host with its complete rows to
 * haproxy::ValidateProxyHost. Refusals from that point on keep the parsed host and rows beside the
 * error text. Numbers go through parseFormInt, and its callers decide what a bad number becomes.
 * Nothing is stored here; proxyConflict only reads the active hosts.
 */
#include "api/proxies/form.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "haproxy/names.h"
#include "haproxy/validate.h"
#include "http/http.h"
#include "pki/ipnet.h"
#include "store/db.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

// Looks fields up by a linear scan. It holds a reference to the caller's list, so that list must
// outlive it; the results are copies.
class Fields {
 public:
  explicit Fields(const FormItems& f) : f_(f) {}
  // The first field of that name wins. A missing field and an empty one both give empty text, so
  // callers cannot tell them apart.
  std::string Get(std::string_view key) const {
    for (const auto& [k, v] : f_)
      if (k == key) return v;
    return {};
  }
  std::vector<std::string> All(std::string_view key) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : f_)
      if (k == key) out.push_back(v);
    return out;
  }
  // Takes "1" as well as "on", while Switch takes "on" alone: is_active=1 reads as set,
  // force_https=1 does not. Exchanging the two changes which submissions count.
  bool Flag(std::string_view key) const {
    auto v = Get(key);
    return v == "on" || v == "1";
  }
  bool Switch(std::string_view key) const { return Get(key) == "on"; }

 private:
  const FormItems& f_;
};

std::vector<std::string> splitTrimmedLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // Without a closing line feed, nl falls on text.size(), so start becomes size + 1 and ends the
  // loop after the last line. After a closing line feed one more round sees an empty piece, which
  // is dropped like any blank line.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    auto line = textfmt::TrimSpace(text.substr(start, nl - start));
    if (!line.empty()) out.emplace_back(line);
    start = nl + 1;
  }
  return out;
}

// Bad text and a real 0 look the same to the caller, so use it only where both may be treated
// alike.
int64_t intOrZero(std::string_view s) {
  int64_t v = 0;
  return parseFormInt(s, v) ? v : 0;
}

std::string onOff(bool b) {
  return b ? "an" : "aus";
}

}  // namespace

int64_t pathID(const http::Request& r) {
  int64_t id = 0;
  return parseFormInt(r.Param("id"), id) ? id : 0;
}

// On failure `out` keeps its old value. Nothing is trimmed, so callers that accept surrounding
// spaces trim first.
bool parseFormInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  std::string_view digits = s;
  bool neg = false;
  if (digits.front() == '+' || digits.front() == '-') {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  // The magnitude is read unsigned because that of INT64_MIN, 9223372036854775808, does not fit in
  // int64_t. It also makes from_chars refuse a second sign, as in "+-5".
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
  // The end pointer must reach the end of the text, otherwise "12a" would pass as 12.
  if (ec != std::errc() || p != digits.data() + digits.size()) return false;
  if (!neg && u > static_cast<uint64_t>(INT64_MAX)) return false;
  if (neg && u > static_cast<uint64_t>(INT64_MAX) + 1) return false;
  // Negating in unsigned arithmetic avoids signed overflow for the lowest value.
  out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return true;
}

int64_t parseHSTSDays(std::string_view enabled, std::string_view days) {
  auto e = textfmt::TrimSpace(enabled);
  if (e != "on" && e != "1") return 0;
  auto d = textfmt::TrimSpace(days);
  for (int64_t choice : haproxy::kHSTSDayChoices) {
    // Compared as text, not as a number: "30" gives 30, but "030" or "+30" matches no choice and
    // falls back to the first one.
    if (d == std::to_string(choice)) return choice;
  }
  return haproxy::kHSTSDayChoices[0];
}

int64_t parseServerTimeout(std::string_view v) {
  int64_t n = 0;
  if (!parseFormInt(textfmt::TrimSpace(v), n) || n < 1) return 0;
  return std::min<int64_t>(n, haproxy::kMaxTimeoutSeconds);
}

store::ProxyHost newProxyHostDefaults() {
  store::ProxyHost h;
  h.IsActive = true;
  h.Mode = "http";
  h.ListenAddress = "*";
  // Port 443 is HTTPS: a new host starts with TLS termination and the redirect from HTTP on,
  // not as plain HTTP on the HTTPS port.
  h.ListenPort = 443;
  h.TLSTermination = true;
  h.ForceHTTPS = true;
  h.BalanceAlgorithm = "roundrobin";
  h.WebSocketEnabled = true;
  h.HealthCheckType = "http";
  h.HealthCheckPath = "/";
  h.HealthCheckExpect = "200-499";
  return h;
}

ParsedProxyForm parseProxyForm(const FormItems& form, std::string_view readError) {
  ParsedProxyForm out;
  // Early refusals show an empty form: a fresh record with the store's zero values.
  auto refuseEmpty = [&](std::string msg) {
    ParsedProxyForm r;
    r.host = store::ProxyHost{};
    r.error = std::move(msg);
    return r;
  };
  if (!readError.empty()) return refuseEmpty(std::string(readError));
  Fields f(form);
  store::ProxyHost& h = out.host;

  std::string name = f.Get("name");
  if (textfmt::AsciiLower(textfmt::TrimSpace(name)) == haproxy::kAdminHostName) {
    return refuseEmpty(fmt::format(
        "Der Name {} ist für den Verwaltungs-Zugang reserviert. Bitte einen anderen Namen "
        "wählen.",
        textfmt::Quote(haproxy::kAdminHostName)));
  }
  int64_t port = intOrZero(f.Get("listen_port"));
  // A missing, unreadable or zero port becomes 443. A negative or too large number is not replaced
  // and goes on to the host validation.
  if (port == 0) port = 443;
  auto hostnames = splitTrimmedLines(f.Get("hostnames"));
  auto cidrs = splitTrimmedLines(f.Get("allowed_cidrs"));
  if (auto st = pki::ValidateCIDRs(cidrs); !st)
    return refuseEmpty("Ungültige IP/CIDR: " + st.error().message);

  h.Name = name;
  h.ListenPort = port;
  h.Hostnames = std::move(hostnames);
  h.AllowedCIDRs = std::move(cidrs);
  h.Mode = f.Get("mode");
  h.IsActive = f.Flag("is_active");
  h.ListenAddress = f.Get("listen_address");
  if (h.ListenAddress.empty()) h.ListenAddress = "*";
  h.ForceHTTPS = f.Switch("force_https");
  h.TLSTermination = f.Switch("tls_termination");
  h.CertificatePath = f.Get("certificate_path");
  h.BalanceAlgorithm = f.Get("balance_algorithm");
  if (h.BalanceAlgorithm.empty()) h.BalanceAlgorithm = "roundrobin";
  h.Description = f.Get("description");
  h.NTLMPassthrough = f.Switch("ntlm_passthrough");
  h.WebSocketEnabled = f.Flag("websocket_enabled");
  h.ForwardedHeaders = f.Flag("forwarded_headers");
  h.ForwardedForOverwrite = f.Flag("forwarded_for_overwrite");
  h.SecurityHeaders = f.Flag("security_headers");
  h.HSTSDays = parseHSTSDays(f.Get("hsts_enabled"), f.Get("hsts_days"));
  h.CacheEnabled = f.Flag("cache_enabled");
  h.CacheImmutable = f.Flag("cache_immutable");
  h.MailCertPath = f.Get("mail_cert_path");
  h.MailSendProxy = f.Flag("mail_send_proxy");
  // Browsers send a text area's lines with CR LF; a CR anywhere else is refused.
  const std::string custom = f.Get("custom_config");
  // Only the CR of a CR LF pair is skipped; its LF is appended in the next round, so "a\r\nb"
  // becomes "a\nb". A lone CR is kept for the validation to see. `in` is a view into `custom`,
  // which therefore has to be a named string that lives through the loop.
  for (std::string_view in = custom; !in.empty(); in.remove_prefix(1)) {
    if (!in.starts_with("\r\n")) h.CustomConfig += in.front();
  }
  // Any value but "http", a missing field included, means tcp, although a new host starts with
  // http.
  h.HealthCheckType = f.Get("health_check_type") == "http" ? "http" : "tcp";
  h.ServerTimeoutSeconds = parseServerTimeout(f.Get("server_timeout_seconds"));
  h.QueueTimeoutSeconds = parseServerTimeout(f.Get("queue_timeout_seconds"));
  h.HealthCheckPath = std::string(textfmt::TrimSpace(f.Get("health_check_path")));
  if (h.HealthCheckPath.empty()) h.HealthCheckPath = "/";
  h.HealthCheckExpect = std::string(textfmt::TrimSpace(f.Get("health_check_expect")));
  if (h.HealthCheckExpect.empty()) h.HealthCheckExpect = "200-499";
  h.MaxUploadMB = std::max<int64_t>(intOrZero(f.Get("max_upload_mb")), 0);
  h.DeviceCertAccess = f.Switch("device_cert_access");
  // Automatic assignment cannot stay on once device certificate access is off.
  h.DeviceCertAutoAssign = h.DeviceCertAccess && f.Switch("device_cert_auto");

  // Runs after the fields are read and before validation, so HTTP-only values sent along with
  // another mode are neither validated nor returned. An empty mode counts as not http.
  if (h.Mode != "http") {
    h.ForceHTTPS = false;
    h.TLSTermination = false;
    h.CacheEnabled = false;
    h.CacheImmutable = false;
    h.WebSocketEnabled = false;
    h.ForwardedHeaders = false;
    h.ForwardedForOverwrite = false;
    h.NTLMPassthrough = false;
    h.CertificatePath.clear();
    h.MaxUploadMB = 0;
  }

  auto names = f.All("backend_name[]");
  auto addrs = f.All("backend_address[]");
  auto ports = f.All("backend_port[]");
  auto backups = f.All("backend_backup[]");
  auto ssls = f.All("backend_ssl[]");
  auto verifies = f.All("backend_ssl_verify[]");
  auto maxconns = f.All("backend_maxconn[]");
  // Row i is made of the i-th entry of each list, so the lists must line up by position. Name,
  // address and port are required, and the shortest of them sets the row count; the other lists
  // may be shorter and then read as off or 0.
  size_t n = std::min({names.size(), addrs.size(), ports.size()});
  auto flag = [](const std::vector<std::string>& v, size_t i) {
    return i < v.size() && (v[i] == "on" || v[i] == "1");
  };
  // A row left wholly empty (the "+ Server" button's blank row) is dropped. A row filled in
  // only in part is kept in the form and refused by number: dropping it silently lost the
  // server the user typed, and the next save claimed there was none.
  std::vector<store::ProxyBackend> complete;
  // Number of the first incomplete row, counted from 1 among the rows kept; 0 means none. With a
  // complete row, a blank one and a partial one, the partial row is number 2, as the blank row is
  // not in out.rows.
  size_t firstPartial = 0;
  for (size_t i = 0; i < n; ++i) {
    store::ProxyBackend b;
    b.Name = std::string(textfmt::TrimSpace(names[i]));
    b.Address = std::string(textfmt::TrimSpace(addrs[i]));
    b.Port = intOrZero(ports[i]);
    b.IsBackup = flag(backups, i);
    b.UseSSL = flag(ssls, i);
    b.SSLVerify = i < verifies.size() &&
                  (verifies[i] == "on" || verifies[i] == "1" || verifies[i] == "required");
    b.MaxConn = i < maxconns.size() ? intOrZero(textfmt::TrimSpace(maxconns[i])) : 0;
    b.IsActive = true;
    // Tests the port's text, not b.Port: a row holding only "abc" as port parses to 0 but is not
    // blank, so it is reported instead of dropped.
    bool blank = b.Name.empty() && b.Address.empty() && textfmt::TrimSpace(ports[i]).empty();
    if (blank) continue;
    if (b.Name.empty() || b.Address.empty() || b.Port <= 0) {
      if (firstPartial == 0) firstPartial = out.rows.size() + 1;
    } else {
      // Copied, because b is moved into out.rows just below.
      complete.push_back(b);
    }
    out.rows.push_back(std::move(b));
  }

  // With only half-filled rows the host validation would miss a server altogether; the row's
  // own refusal says more.
  auto st = haproxy::ValidateProxyHost(h, complete);
  // Recognises the refusal by its exact wording, so this text must change together with the one in
  // the host validation. One row with a name but no port then reports server 1 as incomplete
  // instead of saying that no server exists.
  bool onlyPartial = firstPartial > 0 && complete.empty() &&
                     st.error().message == "Mindestens ein Backend-Server ist erforderlich";
  // Any other host error comes before the incomplete row. If the host passes, a partial row still
  // refuses the form, even beside complete ones.
  if (!st && !onlyPartial) {
    out.error = st.error().message;
  } else if (firstPartial > 0) {
    out.error = fmt::format(
        "Backend-Server {} ist unvollständig — bitte Name, Adresse und Port (1–65535) angeben "
        "oder die Zeile entfernen",
        firstPartial);
  }
  return out;
}

std::vector<int64_t> parsePersonIDs(const FormItems& form) {
  Fields f(form);
  std::vector<int64_t> ids;
  if (f.Get("device_cert_access") != "on") return ids;
  for (const auto& v : f.All("person_ids[]")) {
    int64_t id = 0;
    // Unreadable, zero and negative IDs are skipped without an error; duplicates stay in the list.
    if (parseFormInt(v, id) && id > 0) ids.push_back(id);
  }
  return ids;
}

std::string proxyConflict(store::DB& db, const store::ProxyHost& h) {
  auto active = store::ListActiveProxyHosts(db);
  if (!active) return {};
  return haproxy::HostConflicts(*active).Of(h);
}

// Each field needs its own cmp line to show up, so a field added to the host is not reported until
// one is written for it.
std::vector<ProxyFieldChange> diffProxyHost(const store::ProxyHost& o, const store::ProxyHost& n) {
  std::vector<ProxyFieldChange> out;
  // Both sides arrive as display text, and the compared strings are the ones recorded.
  auto cmp = [&](const char* label, std::string a, std::string b) {
    if (a != b) out.push_back({label, std::move(a), std::move(b)});
  };
  cmp("Name", o.Name, n.Name);
  // Lists are compared in joined form, so a changed order counts as a change: "a, b" differs from
  // "b, a".
  cmp("Hostnamen", textfmt::Join(o.Hostnames, ", "), textfmt::Join(n.Hostnames, ", "));
  cmp("Modus", o.Mode, n.Mode);
  cmp("Aktiv", onOff(o.IsActive), onOff(n.IsActive));
  cmp("Listen-Adresse", o.ListenAddress, n.ListenAddress);
  cmp("Listen-Port", std::to_string(o.ListenPort), std::to_string(n.ListenPort));
  cmp("TLS-Terminierung", onOff(o.TLSTermination), onOff(n.TLSTermination));
  cmp("Force-HTTPS", onOff(o.ForceHTTPS), onOff(n.ForceHTTPS));
  cmp("Zertifikatspfad", o.CertificatePath, n.CertificatePath);
  cmp("Load-Balancing", o.BalanceAlgorithm, n.BalanceAlgorithm);
  cmp("NTLM-Passthrough", onOff(o.NTLMPassthrough), onOff(n.NTLMPassthrough));
  cmp("WebSocket", onOff(o.WebSocketEnabled), onOff(n.WebSocketEnabled));
  cmp("Weitergeleitete Header", onOff(o.ForwardedHeaders), onOff(n.ForwardedHeaders));
  cmp("Server-Timeout (s)", std::to_string(o.ServerTimeoutSeconds),
      std::to_string(n.ServerTimeoutSeconds));
  cmp("Queue-Timeout (s)", std::to_string(o.QueueTimeoutSeconds),
      std::to_string(n.QueueTimeoutSeconds));
  cmp("Max. Upload (MB)", std::to_string(o.MaxUploadMB), std::to_string(n.MaxUploadMB));
  cmp("Erlaubte Netze", textfmt::Join(o.AllowedCIDRs, ", "), textfmt::Join(n.AllowedCIDRs, ", "));
  cmp("Gerätezugang", onOff(o.DeviceCertAccess), onOff(n.DeviceCertAccess));
  cmp("Beschreibung", o.Description, n.Description);
  cmp("Eigene Konfiguration", o.CustomConfig, n.CustomConfig);
  return out;
}

}  // namespace dodive::api
