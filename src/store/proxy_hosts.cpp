/*
 * Reads and writes the proxy_hosts and proxy_backends tables and turns their rows into records and
 * JSON. Two column lists fix the order in which rows are scanned and values are bound, so the
 * lists, the scan functions and WritableArgs must change together. The hostname and network lists
 * are stored as JSON text, decoded on each read and encoded again on each write. Hosts and their
 * servers are saved by separate calls: creating or updating a host leaves its server rows alone,
 * and ReplaceBackends swaps them as a set. CheckProxyHostColumns looks at the raw column values in
 * SQL, because the scan functions would already have converted them.
 */
#include "store/proxy_hosts.h"

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "store/detail/records.h"
#include "textfmt/textfmt.h"

namespace dodive::store {

using detail::TimeAt;

namespace {

// id, the 33 writable columns, created and updated time.
constexpr const char* kHostColumns =
    "id, name, hostnames, mode, is_active, listen_address, listen_port, force_https, "
    "tls_termination, certificate_path, balance_algorithm, description, ntlm_passthrough, "
    "allowed_cidrs, mtls_enabled, access_logic, custom_config, max_upload_mb, health_check_type, "
    "health_check_path, health_check_expect, websocket_enabled, forwarded_headers, "
    "forwarded_for_overwrite, mail_cert_path, mail_send_proxy, cache_enabled, cache_immutable, "
    "device_cert_access, device_cert_auto, server_timeout_seconds, queue_timeout_seconds, "
    "security_headers, hsts_days, created_at, updated_at";

// ScanBackend reads these by fixed position, 0 for id up to 11 for updated_at, so a column put in
// the middle shifts the numbers after it.
constexpr const char* kBackendColumns =
    "id, proxy_host_id, name, address, port, is_backup, is_active, use_ssl, ssl_verify, max_conn, "
    "created_at, updated_at";

// The form EncodeList writes for plain ASCII items (["a","b"], no blanks, no escapes), split
// without the JSON parser: every apply reads every host. Nothing for any other text.
std::optional<std::vector<std::string>> SplitPlainList(std::string_view t) {
  // The length test keeps a lone bracket from matching as both ends. "[]" passes and yields an
  // engaged but empty list, which is different from nullopt, the sign to use the parser.
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return std::nullopt;
  t = t.substr(1, t.size() - 2);
  std::vector<std::string> out;
  while (!t.empty()) {
    if (t.front() != '"') return std::nullopt;
    // The search starts behind the opening quote. For "a","b" it finds the quote at 2, the item is
    // a, and ,"b" remains for the next round.
    size_t end = t.find('"', 1);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view item = t.substr(1, end - 1);
    for (char c : item) {
      // A backslash means an escape that only the parser can resolve. Bytes above 0x7e go to the
      // parser as well: where char is signed they are negative and caught by the first test,
      // otherwise by the second.
      if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
    }
    out.emplace_back(item);
    t.remove_prefix(end + 1);
    if (t.empty()) break;
    // A comma must be followed by something, so ["a",] is refused here. A blank after the comma,
    // as in ["a", "b"], is refused by the quote test of the next round.
    if (t.size() < 2 || t.front() != ',') return std::nullopt;
    t.remove_prefix(1);
  }
  return out;
}

// NULL, empty text, "null" and "[]" are the empty list; undecodable text as well.
std::vector<std::string> DecodeList(const Row& r, int i) {
  std::vector<std::string> out;
  if (r.IsNull(i)) return out;
  auto text = r.Text(i);
  if (text.empty()) return out;
  if (auto plain = SplitPlainList(text)) return std::move(*plain);
  // With exceptions switched off, broken text comes back as a discarded value instead of a throw.
  // The text null parses well but is not an array, so it ends as the empty list too.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return out;
  for (const auto& e : j) {
    // One element of another type drops the whole list, including the strings already collected:
    // ["a",1] reads as empty, not as a.
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

// A JSON array of strings; text that is not UTF-8 cannot be written as JSON and is refused.
Result<std::string> EncodeList(const std::vector<std::string>& v, std::string_view what) {
  try {
    // dump throws on invalid UTF-8 in its default strict mode. The catch turns that into an error
    // whose text begins with the caller's German field name.
    return nlohmann::json(v).dump();
  } catch (const nlohmann::json::exception&) {
    return Errf("{} enthalten ungültige Zeichen (kein UTF-8)", what);
  }
}

// Walks kHostColumns from left to right with a running index, one step per column. A column added
// there needs its line at the same place here, or the later fields read their neighbour's value.
ProxyHost ScanHost(const Row& r) {
  ProxyHost h;
  int i = 0;
  h.ID = r.Int(i++);
  h.Name = r.Text(i++);
  h.Hostnames = DecodeList(r, i++);
  h.Mode = r.Text(i++);
  h.IsActive = r.Bool(i++);
  h.ListenAddress = r.Text(i++);
  h.ListenPort = r.Int(i++);
  h.ForceHTTPS = r.Bool(i++);
  h.TLSTermination = r.Bool(i++);
  h.CertificatePath = r.Text(i++);
  h.BalanceAlgorithm = r.Text(i++);
  h.Description = r.Text(i++);
  h.NTLMPassthrough = r.Bool(i++);
  h.AllowedCIDRs = DecodeList(r, i++);
  // The index still has to move past the two unused columns; without these steps CustomConfig
  // would read mtls_enabled.
  i++;  // mtls_enabled: dormant
  i++;  // access_logic: dormant
  h.CustomConfig = r.Text(i++);
  h.MaxUploadMB = r.Int(i++);
  // Whatever is stored other than exactly "http" reads as "tcp". The path and the expected range
  // below get their defaults when empty, so a host that is read and then saved has these
  // normalised values written back.
  h.HealthCheckType = r.Text(i++) == "http" ? "http" : "tcp";
  h.HealthCheckPath = r.Text(i++);
  if (h.HealthCheckPath.empty()) h.HealthCheckPath = "/";
  h.HealthCheckExpect = r.Text(i++);
  if (h.HealthCheckExpect.empty()) h.HealthCheckExpect = "200-499";
  h.WebSocketEnabled = r.Bool(i++);
  h.ForwardedHeaders = r.Bool(i++);
  h.ForwardedForOverwrite = r.Bool(i++);
  h.MailCertPath = r.Text(i++);
  h.MailSendProxy = r.Bool(i++);
  h.CacheEnabled = r.Bool(i++);
  h.CacheImmutable = r.Bool(i++);
  h.DeviceCertAccess = r.Bool(i++);
  h.DeviceCertAutoAssign = r.Bool(i++);
  h.ServerTimeoutSeconds = r.Int(i++);
  h.QueueTimeoutSeconds = r.Int(i++);
  h.SecurityHeaders = r.Bool(i++);
  h.HSTSDays = r.Int(i++);
  h.CreatedAt = TimeAt(r, i++);
  h.UpdatedAt = TimeAt(r, i++);
  return h;
}

// Uses fixed positions rather than a running index; they follow kBackendColumns.
ProxyBackend ScanBackend(const Row& r) {
  ProxyBackend b;
  b.ID = r.Int(0);
  b.ProxyHostID = r.Int(1);
  b.Name = r.Text(2);
  b.Address = r.Text(3);
  b.Port = r.Int(4);
  b.IsBackup = r.Bool(5);
  b.IsActive = r.Bool(6);
  b.UseSSL = r.Bool(7);
  b.SSLVerify = r.Bool(8);
  b.MaxConn = r.Int(9);
  b.CreatedAt = TimeAt(r, 10);
  b.UpdatedAt = TimeAt(r, 11);
  return b;
}

// The writable columns in their binding order.
Result<Args> WritableArgs(const ProxyHost& h) {
  // Both lists are encoded before the arguments are built, so a host with text that is not UTF-8
  // is refused before a statement runs.
  auto hostnames = EncodeList(h.Hostnames, "Hostnamen");
  if (!hostnames) return std::unexpected(hostnames.error());
  auto cidrs = EncodeList(h.AllowedCIDRs, "Erlaubte Netze");
  if (!cidrs) return std::unexpected(cidrs.error());
  // The values stand in the order of kWritable, which names the columns for both insert and
  // update. The two constants in the dormant places are written on each save and replace whatever
  // the row held there.
  return Args{h.Name,
              *hostnames,
              h.Mode,
              h.IsActive,
              h.ListenAddress,
              h.ListenPort,
              h.ForceHTTPS,
              h.TLSTermination,
              h.CertificatePath,
              h.BalanceAlgorithm,
              h.Description,
              h.NTLMPassthrough,
              *cidrs,
              0,      // mtls_enabled: dormant
              "and",  // access_logic: dormant
              h.CustomConfig,
              h.MaxUploadMB,
              h.HealthCheckType,
              h.HealthCheckPath,
              h.HealthCheckExpect,
              h.WebSocketEnabled,
              h.ForwardedHeaders,
              h.ForwardedForOverwrite,
              h.MailCertPath,
              h.MailSendProxy,
              h.CacheEnabled,
              h.CacheImmutable,
              h.DeviceCertAccess,
              h.DeviceCertAutoAssign,
              h.ServerTimeoutSeconds,
              h.QueueTimeoutSeconds,
              h.SecurityHeaders,
              h.HSTSDays};
}

// The same columns as kHostColumns without id and the two times. Insert pairs them with a
// hand-written row of placeholders, so a new column needs a name here, a value in WritableArgs and
// one more question mark in CreateProxyHost.
constexpr const char* kWritable =
    "name, hostnames, mode, is_active, listen_address, listen_port, force_https, tls_termination, "
    "certificate_path, balance_algorithm, description, ntlm_passthrough, allowed_cidrs, "
    "mtls_enabled, access_logic, custom_config, max_upload_mb, health_check_type, "
    "health_check_path, health_check_expect, websocket_enabled, forwarded_headers, "
    "forwarded_for_overwrite, mail_cert_path, mail_send_proxy, cache_enabled, cache_immutable, "
    "device_cert_access, device_cert_auto, server_timeout_seconds, queue_timeout_seconds, "
    "security_headers, hsts_days";

std::string Join(std::string_view a, std::string_view b) {
  return std::string(a) + std::string(b);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ProxyBackend& b) {
  j = nlohmann::ordered_json{{"id", b.ID},
                             {"proxy_host_id", b.ProxyHostID},
                             {"name", b.Name},
                             {"address", b.Address},
                             {"port", b.Port},
                             {"is_backup", b.IsBackup},
                             {"is_active", b.IsActive},
                             {"use_ssl", b.UseSSL},
                             {"ssl_verify", b.SSLVerify},
                             {"max_conn", b.MaxConn},
                             {"created_at", detail::JsonTime(b.CreatedAt)},
                             {"updated_at", detail::JsonTime(b.UpdatedAt)}};
}

// The order of the assignments is the order of the keys in the output. The dormant columns and the
// fields filled only for rendering are left out.
void to_json(nlohmann::ordered_json& j, const ProxyHost& h) {
  j = nlohmann::ordered_json::object();
  j["id"] = h.ID;
  j["name"] = h.Name;
  j["hostnames"] = h.Hostnames;
  j["mode"] = h.Mode;
  j["is_active"] = h.IsActive;
  j["listen_address"] = h.ListenAddress;
  j["listen_port"] = h.ListenPort;
  j["force_https"] = h.ForceHTTPS;
  j["tls_termination"] = h.TLSTermination;
  j["certificate_path"] = h.CertificatePath;
  j["balance_algorithm"] = h.BalanceAlgorithm;
  j["description"] = h.Description;
  j["ntlm_passthrough"] = h.NTLMPassthrough;
  j["allowed_cidrs"] = h.AllowedCIDRs;
  j["websocket_enabled"] = h.WebSocketEnabled;
  j["server_timeout_seconds"] = h.ServerTimeoutSeconds;
  j["queue_timeout_seconds"] = h.QueueTimeoutSeconds;
  j["security_headers"] = h.SecurityHeaders;
  j["hsts_days"] = h.HSTSDays;
  j["forwarded_headers"] = h.ForwardedHeaders;
  j["forwarded_for_overwrite"] = h.ForwardedForOverwrite;
  j["mail_cert_path"] = h.MailCertPath;
  j["mail_send_proxy"] = h.MailSendProxy;
  // The key is missing, not an empty array, when no servers are loaded. That covers hosts from the
  // list queries as well as a host that has none.
  if (!h.Backends.empty()) j["backends"] = h.Backends;
  j["custom_config"] = h.CustomConfig;
  j["max_upload_mb"] = h.MaxUploadMB;
  j["cache_enabled"] = h.CacheEnabled;
  j["cache_immutable"] = h.CacheImmutable;
  j["health_check_type"] = h.HealthCheckType;
  j["health_check_path"] = h.HealthCheckPath;
  j["health_check_expect"] = h.HealthCheckExpect;
  j["created_at"] = detail::JsonTime(h.CreatedAt);
  j["updated_at"] = detail::JsonTime(h.UpdatedAt);
  j["device_cert_access"] = h.DeviceCertAccess;
  j["device_cert_auto"] = h.DeviceCertAutoAssign;
}

// Goes through the ordered form so that the field list exists once. The plain json type sorts its
// keys by name, so the record's order is lost in this form.
void to_json(nlohmann::json& j, const ProxyBackend& b) {
  nlohmann::ordered_json o;
  to_json(o, b);
  j = o;
}

void to_json(nlohmann::json& j, const ProxyHost& h) {
  nlohmann::ordered_json o;
  to_json(o, h);
  j = o;
}

Result<std::vector<ProxyHost>> ListProxyHosts(DB& db) {
  // Built on the first call and reused afterwards, since the text doesn't depend on the arguments.
  static const std::string q =
      Join(Join("SELECT ", kHostColumns), " FROM proxy_hosts ORDER BY name");
  return detail::ReadList<ProxyHost>(db, q, {}, ScanHost);
}

// The filter compares with 1 exactly, whereas ScanHost reads the flag through Bool.
// CheckProxyHostColumns refuses values for which the two could differ.
Result<std::vector<ProxyHost>> ListActiveProxyHosts(DB& db) {
  // Read by every apply: the rows are scanned straight from the statement.
  static const std::string q =
      Join(Join("SELECT ", kHostColumns), " FROM proxy_hosts WHERE is_active = 1 ORDER BY name");
  return detail::ReadList<ProxyHost>(db, q, {}, ScanHost);
}

Result<std::optional<ProxyHost>> GetProxyHost(DB& db, int64_t id) {
  auto host = detail::QueryOne<ProxyHost>(
      db, Join(Join("SELECT ", kHostColumns), " FROM proxy_hosts WHERE id = ?"), {id}, ScanHost);
  // A failed read and a missing host both return here unchanged, so the servers are only read for
  // a host that exists.
  if (!host || !*host) return host;
  auto backends = detail::ReadList<ProxyBackend>(
      db,
      Join(Join("SELECT ", kBackendColumns),
           " FROM proxy_backends WHERE proxy_host_id = ? ORDER BY id"),
      {id}, ScanBackend);
  if (!backends) return std::unexpected(backends.error());
  (*host)->Backends = std::move(*backends);
  return host;
}

namespace {

// The name is unique among the hosts; SQLite's own text would reach the page in English.
Error NameTakenOr(Error e, const std::string& name) {
  // Recognises the case by SQLite's message, which names table and column. The kind of the error
  // is kept and only the text is replaced; other errors pass through as they are.
  if (e.message.find("UNIQUE constraint failed: proxy_hosts.name") != std::string::npos) {
    return Error(
        fmt::format("Ein Proxy-Host mit dem Namen {} existiert bereits", textfmt::Quote(name)),
        e.kind);
  }
  return e;
}

}  // namespace

Status CreateProxyHost(DB& db, ProxyHost& h) {
  auto args = WritableArgs(h);
  if (!args) return std::unexpected(args.error());
  // RETURNING hands back the id and the times the database assigned, which saves a second read. h
  // is changed only after the row has arrived, so a failed insert leaves the caller's record as it
  // was.
  auto row = db.QueryRow(
      Join(Join("INSERT INTO proxy_hosts (", kWritable),
           ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
           "RETURNING id, created_at, updated_at"),
      *args);
  if (!row) return std::unexpected(NameTakenOr(row.error(), h.Name));
  if (!*row) return Err("proxy host insert returned no row");
  h.ID = (*row)->Int(0);
  h.CreatedAt = TimeAt(**row, 1);
  h.UpdatedAt = TimeAt(**row, 2);
  return {};
}

Status UpdateProxyHost(DB& db, const ProxyHost& h) {
  std::string set;
  std::string_view cols = kWritable;
  // "a, b, c" -> "a=?, b=?, c=?"
  size_t pos = 0;
  // Builds the SET list from kWritable, so names and values keep the same order as in the insert.
  // In "name, hostnames" the comma is found at 4, giving name=?, and the next search starts at 6,
  // behind comma and blank. The last column has no comma and takes the rest.
  while (pos < cols.size()) {
    size_t comma = cols.find(", ", pos);
    auto col = cols.substr(pos, comma == std::string_view::npos ? cols.npos : comma - pos);
    if (!set.empty()) set += ", ";
    set += std::string(col) + "=?";
    if (comma == std::string_view::npos) break;
    pos = comma + 2;
  }
  auto args = WritableArgs(h);
  if (!args) return std::unexpected(args.error());
  // The id belongs to the placeholder in the WHERE clause and must therefore be bound last.
  // updated_at stands in the statement as CURRENT_TIMESTAMP and takes no argument.
  args->emplace_back(h.ID);
  auto r =
      db.Exec("UPDATE proxy_hosts SET " + set + ", updated_at=CURRENT_TIMESTAMP WHERE id=?", *args);
  if (!r) return std::unexpected(NameTakenOr(r.error(), h.Name));
  return detail::OneRow(r, fmt::format("Proxy-Host {} nicht gefunden", h.ID));
}

Status DeleteProxyHost(DB& db, int64_t id) {
  return detail::OneRow(db.Exec("DELETE FROM proxy_hosts WHERE id = ?", {id}),
                        fmt::format("Proxy-Host {} nicht gefunden", id));
}

// The ids inside the elements are ignored: each row is inserted under host_id and gets a new id,
// so ids of servers read earlier should not be kept. An empty list leaves the host without
// servers.
Status ReplaceBackends(DB& db, int64_t host_id, const std::vector<ProxyBackend>& backends) {
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  if (auto r = tx->Exec("DELETE FROM proxy_backends WHERE proxy_host_id = ?", {host_id}); !r)
    return std::unexpected(r.error());
  for (const auto& b : backends) {
    auto r = tx->Exec(
        "INSERT INTO proxy_backends (proxy_host_id, name, address, port, is_backup, is_active, "
        "use_ssl, ssl_verify, max_conn) VALUES (?,?,?,?,?,?,?,?,?)",
        {host_id, b.Name, b.Address, b.Port, b.IsBackup, b.IsActive, b.UseSSL, b.SSLVerify,
         b.MaxConn});
    if (!r) return std::unexpected(r.error());
  }
  // Reached only when the delete and the inserts have all succeeded; a failure on the way returns
  // without committing.
  return tx->Commit();
}

Result<std::map<int64_t, std::vector<ProxyBackend>>> ListAllBackends(DB& db) {
  static const std::string q =
      Join(Join("SELECT ", kBackendColumns), " FROM proxy_backends ORDER BY proxy_host_id, id");
  auto list = detail::ReadList<ProxyBackend>(db, q, {}, ScanBackend);
  if (!list) return std::unexpected(list.error());
  std::map<int64_t, std::vector<ProxyBackend>> out;
  // Rows arrive sorted by host and then id, so appending keeps each list in id order. Servers 1
  // and 4 of host 3 and server 2 of host 5 become two lists, 1 and 4 under 3, and 2 under 5.
  for (auto& b : *list) out[b.ProxyHostID].push_back(std::move(b));
  return out;
}

Result<std::vector<ProxyHostSummary>> ListProxyHostSummaries(DB& db) {
  // The certificates' domains by path first (the first by domain where paths repeat): joined in
  // the host query, SQLite would build a temporary table and index for them on every visit.
  std::map<std::string, std::string, std::less<>> domains;
  auto st = db.ForEach("SELECT path, domain FROM certificates WHERE path != '' ORDER BY domain", {},
                       [&](const Row& r) {
                         // emplace leaves an existing key alone, and the rows come sorted by
                         // domain. Two certificates with the same path, for domains a and b,
                         // therefore give a.
                         domains.emplace(r.Text(0), r.Text(1));
                         return true;
                       });
  if (!st) return std::unexpected(st.error());
  // The server count goes by the index on proxy_host_id.
  static constexpr const char* q =
      "SELECT id, name, hostnames, mode, is_active, listen_address, listen_port, "
      "tls_termination, certificate_path, description, "
      "(SELECT COUNT(*) FROM proxy_backends b WHERE b.proxy_host_id = proxy_hosts.id) "
      "FROM proxy_hosts ORDER BY name";
  return detail::ReadList<ProxyHostSummary>(db, q, {}, [&](const Row& r) {
    // The positions belong to the short column list of this query, not to kHostColumns.
    ProxyHostSummary h;
    h.ID = r.Int(0);
    h.Name = r.Text(1);
    h.Hostnames = DecodeList(r, 2);
    h.Mode = r.Text(3);
    h.IsActive = r.Bool(4);
    h.ListenAddress = r.Text(5);
    h.ListenPort = r.Int(6);
    h.TLSTermination = r.Bool(7);
    h.CertificatePath = r.Text(8);
    h.Description = r.Text(9);
    // Counts the host's server rows as they are, inactive and backup servers included.
    h.ServerCount = r.Int(10);
    if (!h.CertificatePath.empty())
      if (auto it = domains.find(h.CertificatePath); it != domains.end())
        h.CertificateDomain = it->second;
    return h;
  });
}

Status CheckProxyHostColumns(DB& db) {
  // No id means the conditions on the host are left out and the whole of both tables is checked.
  return CheckProxyHostColumns(db, std::nullopt);
}

Status CheckProxyHostColumns(DB& db, std::optional<int64_t> host) {
  constexpr const char* kHostFlags[] = {
      "is_active",        "force_https",       "tls_termination",   "ntlm_passthrough",
      "mtls_enabled",     "websocket_enabled", "forwarded_headers", "forwarded_for_overwrite",
      "mail_send_proxy",  "cache_enabled",     "cache_immutable",   "device_cert_access",
      "device_cert_auto", "security_headers"};
  constexpr const char* kHostNumbers[] = {"listen_port", "max_upload_mb", "server_timeout_seconds",
                                          "queue_timeout_seconds", "hsts_days"};
  constexpr const char* kServerFlags[] = {"is_backup", "is_active", "use_ssl", "ssl_verify"};
  constexpr const char* kServerNumbers[] = {"port", "max_conn"};
  constexpr const char* kFlag = "erlaubt: 0 oder 1";
  constexpr const char* kNumber = "erwartet: eine ganze Zahl";
  // SQLite can keep text or NULL in a column declared as integer, so the stored type is tested
  // first. A flag of 2 passes that test and is caught by the second condition; a number column has
  // only the type test.
  auto where = [](const std::string& col, bool flag) {
    return "typeof(" + col + ") != 'integer'" + (flag ? " OR " + col + " NOT IN (0, 1)" : "");
  };
  // The value arrives through SQL's quote(), so the text '5' stays distinguishable from the number
  // 5. It is cut after 64 bytes, with an ellipsis to show it; an empty server name drops the
  // server part from the message.
  auto refuse = [](std::string_view host, int64_t id, std::string_view server, std::string_view col,
                   std::string_view value, std::string_view allowed) {
    return Errf("Proxy-Host {} (ID {}){}: Spalte {} hat den Wert {}{} ({})", textfmt::Quote(host),
                id, server.empty() ? "" : ", Backend-Server " + textfmt::Quote(server), col,
                value.substr(0, 64), value.size() > 64 ? "…" : "", allowed);
  };
  // The brackets around the condition matter: AND binds tighter than OR, so without them the id
  // would limit only the second half and rows of other hosts could be reported. No matching row
  // means that the column is in order.
  auto hosts = [&](const char* col, bool flag) -> Status {
    auto r = db.QueryRow("SELECT id, name, quote(" + std::string(col) +
                             ") FROM proxy_hosts WHERE (" + where(col, flag) + ")" +
                             (host ? " AND id = ?" : "") + " ORDER BY id LIMIT 1",
                         host ? Args{*host} : Args{});
    if (!r) return std::unexpected(r.error());
    if (!*r) return Ok();
    return refuse((*r)->Text(1), (*r)->Int(0), "", col, (*r)->Text(2), flag ? kFlag : kNumber);
  };
  // The LEFT JOIN keeps servers whose host row is missing, which an inner join would pass over.
  // The b. prefix is needed because both tables have a column is_active.
  auto servers = [&](const char* col, bool flag) -> Status {
    auto r = db.QueryRow(
        "SELECT b.proxy_host_id, h.name, b.name, quote(b." + std::string(col) +
            ") FROM proxy_backends b LEFT JOIN proxy_hosts h ON h.id = b.proxy_host_id WHERE (" +
            where("b." + std::string(col), flag) + ")" + (host ? " AND b.proxy_host_id = ?" : "") +
            " ORDER BY b.proxy_host_id, b.id LIMIT 1",
        host ? Args{*host} : Args{});
    if (!r) return std::unexpected(r.error());
    if (!*r) return Ok();
    return refuse((*r)->Text(1), (*r)->Int(0), (*r)->Text(2), col, (*r)->Text(3),
                  flag ? kFlag : kNumber);
  };
  // Goes column by column, so the row reported first is not necessarily the one with the lowest
  // id: a wrong is_active on host 9 is named before a wrong hsts_days on host 1.
  for (const char* c : kHostFlags) DODIVE_TRY(hosts(c, true));
  for (const char* c : kHostNumbers) DODIVE_TRY(hosts(c, false));
  for (const char* c : kServerFlags) DODIVE_TRY(servers(c, true));
  for (const char* c : kServerNumbers) DODIVE_TRY(servers(c, false));
  return Ok();
}

}  // namespace dodive::store
