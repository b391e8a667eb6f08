// Builders and checks of the runtime commands that change HAProxy's state, and the parsers of
// the three read commands.
#include <arpa/inet.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "haproxy/socket.h"
#include "textfmt/textfmt.h"

namespace dodive::haproxy {
namespace {

// Keeps empty pieces, so n separators give n + 1 of them: "a,,b" yields "a", "" and "b", and empty
// input yields one empty piece. The CSV reader finds columns by position and relies on this. The
// pieces are views into s and must not outlive it.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Names of backends and servers as the runtime API takes them.
bool ValidRuntimeName(std::string_view s) {
  // The accepted names contain no blank, slash or semicolon, so "backend/server" stays one word of
  // the command with exactly one slash in it.
  if (s.empty() || s.size() > 64) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Stricter for the first character: "a-b" passes, "-b" and "_b" do not.
    if (i == 0 && !alnum) return false;
    if (!alnum && c != '_' && c != '-') return false;
  }
  return true;
}

// Tries IPv4 first, then IPv6, and sets v6 only on success. inet_pton needs a terminated string,
// hence the copy of the view; it stops at a NUL byte, so callers must have refused control
// characters before.
bool ParseIP(std::string_view s, bool* v6 = nullptr) {
  std::string t(s);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, t.c_str(), buf) == 1) {
    if (v6) *v6 = false;
    return true;
  }
  if (::inet_pton(AF_INET6, t.c_str(), buf) == 1) {
    if (v6) *v6 = true;
    return true;
  }
  return false;
}

bool ParsePrefix(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  bool v6 = false;
  if (!ParseIP(s.substr(0, slash), &v6)) return false;
  std::string_view bits = s.substr(slash + 1);
  // At most three digits keep n at 999 or below, so the sum cannot overflow before the range
  // check.
  if (bits.empty() || bits.size() > 3) return false;
  // A leading zero is refused ("/08"), a plain "/0" is accepted.
  if (bits.size() > 1 && bits[0] == '0') return false;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n <= (v6 ? 128 : 32);
}

// A column beyond the end of the row reads as empty here and as 0 in ColInt, so callers need no
// bounds checks.
std::string Col(const std::vector<std::string_view>& cols, size_t i) {
  return i < cols.size() ? std::string(textfmt::TrimSpace(cols[i])) : std::string();
}
int64_t ColInt(const std::vector<std::string_view>& cols, size_t i) {
  return i < cols.size() ? parseInt(cols[i]) : 0;
}

std::string StripPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return std::string(s);
}

}  // namespace

std::string FrontendDisplayName(std::string_view name) {
  // The inner result is a temporary string that lives until the end of the full expression, and
  // the outer call returns its own copy. A name with neither prefix comes back unchanged.
  return StripPrefix(StripPrefix(name, "fe_http_"), "fe_tcp_");
}

std::string BackendDisplayName(std::string_view name) {
  return StripPrefix(StripPrefix(name, "be_http_"), "be_tcp_");
}

Result<std::string> buildSetServerStateCmd(std::string_view backend, std::string_view server,
                                           std::string_view state) {
  // Both names go into the command unquoted, so they have to pass before the text is built.
  if (!ValidRuntimeName(backend)) return Errf("invalid backend name {}", textfmt::Quote(backend));
  if (!ValidRuntimeName(server)) return Errf("invalid server name {}", textfmt::Quote(server));
  if (state != "ready" && state != "drain" && state != "maint") {
    return Errf("invalid server state {} (allowed: ready, drain, maint)", textfmt::Quote(state));
  }
  return fmt::format("set server {}/{} state {}", backend, server, state);
}

Result<std::string> buildSetServerWeightCmd(std::string_view backend, std::string_view server,
                                            int64_t weight) {
  if (!ValidRuntimeName(backend)) return Errf("invalid backend name {}", textfmt::Quote(backend));
  if (!ValidRuntimeName(server)) return Errf("invalid server name {}", textfmt::Quote(server));
  if (weight < 0 || weight > 256) return Errf("invalid weight {} (allowed: 0-256)", weight);
  return fmt::format("set server {}/{} weight {}", backend, server, weight);
}

bool validACLPattern(std::string_view value, bool cidr_allowed) {
  if (value.empty()) return false;
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    // This has to run before ParseIP: a NUL byte would end its C string early, and the rest of the
    // value would reach the command unchecked.
    if (c < 32 || c == 127 || c == ' ' || c == '\t') return false;
  }
  if (value.find('/') != std::string_view::npos) return cidr_allowed && ParsePrefix(value);
  return ParseIP(value);
}

namespace {

// The path is a word of the command line: it must not split it or add a second command.
Status CheckACLPath(std::string_view path) {
  if (path.empty()) return Err("empty acl path");
  for (char ch : path) {
    // Without the cast, bytes from 128 up would be negative where char is signed and fail the test
    // below; this way a UTF-8 path passes.
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 32 || c == 127 || c == ' ' || c == ';') {
      return Errf("invalid acl path {}", textfmt::Quote(path));
    }
  }
  return Ok();
}

}  // namespace

Result<std::string> buildACLCmd(std::string_view op, std::string_view path, std::string_view value,
                                bool cidr_allowed) {
  // op becomes the first word of the command, so only these three spellings get through.
  if (op != "add" && op != "del" && op != "get")
    return Errf("invalid acl op {}", textfmt::Quote(op));
  DODIVE_TRY(CheckACLPath(path));
  if (!validACLPattern(value, cidr_allowed)) {
    return Errf("invalid acl value {}", textfmt::Quote(value));
  }
  return fmt::format("{} acl {} {}", op, path, value);
}

Result<std::string> buildShowACLCmd(std::string_view path) {
  DODIVE_TRY(CheckACLPath(path));
  return fmt::format("show acl {}", path);
}

Result<std::vector<std::string>> parseShowACL(std::string_view reply) {
  // "0x55d5c5c6b8a0 127.0.0.2", one line per runtime entry.
  std::vector<std::string> out;
  for (std::string_view line : textfmt::Lines(reply)) {
    line = textfmt::TrimSpace(line);
    if (line.empty()) continue;
    size_t blank = line.find(' ');
    // One line of another form turns the whole reply into the error, and entries collected so far
    // are dropped. An empty reply never gets here and gives an empty list.
    if (!line.starts_with("0x") || blank == std::string_view::npos)
      return std::unexpected(
          Error(std::string(textfmt::TrimSpace(reply)), std::string(kRefusedKind)));
    out.emplace_back(textfmt::TrimSpace(line.substr(blank + 1)));
  }
  return out;
}

Result<bool> parseGetACL(std::string_view reply, std::string_view value) {
  // "type=ip, case=sensitive, match=yes, idx=tree, pattern="127.0.0.2"" or "... match=no".
  std::string_view t = textfmt::TrimSpace(reply);
  // An answer to a lookup starts with "type=" whether or not it matched; other text is handed on
  // as HAProxy's refusal.
  if (!t.starts_with("type="))
    return std::unexpected(Error(std::string(t), std::string(kRefusedKind)));
  if (t.find("match=yes") == std::string_view::npos) return false;
  // The lookup matches addresses; only the entry of exactly this text counts.
  return t.find(fmt::format("pattern=\"{}\"", value)) != std::string_view::npos;
}

Status checkRuntimeResponse(std::string_view reply) {
  std::string_view t = textfmt::TrimSpace(reply);
  // Trimmed first, so a reply of nothing but line breaks counts as success.
  if (t.empty()) return Ok();
  return std::unexpected(Error(std::string(t), std::string(kRefusedKind)));
}

int64_t parseInt(std::string_view s) {
  s = textfmt::TrimSpace(s);
  // from_chars accepts a minus sign but no plus sign.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "12" gives 12, "12ms" gives 0. Overflow gives 0 as well, so
  // callers cannot tell a real zero from an unreadable value.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
  return v;
}

// Reads the CSV row by row: a row named FRONTEND adds to the list and the totals, a BACKEND row
// fills in its group, and other rows become servers of the group named in column 0.
FullStats parseFullStats(std::string_view reply) {
  FullStats fs;
  // By name: a linear search made the parse quadratic in the number of backends.
  std::unordered_map<std::string, size_t> index;
  auto findBackend = [&](const std::string& name, const std::string& mode) -> BackendAgg& {
    // The map holds positions, not pointers, because push_back may move the elements. The size
    // before the insertion is the position the new group gets. For the same reason a returned
    // reference is good only until a later call adds a group.
    auto [it, added] = index.try_emplace(name, fs.Backends.size());
    if (!added) return fs.Backends[it->second];
    BackendAgg b;
    b.Name = name;
    b.DisplayName = BackendDisplayName(name);
    b.Mode = mode;
    fs.Backends.push_back(std::move(b));
    return fs.Backends.back();
  };
  for (std::string_view raw : Split(reply, '\n')) {
    std::string_view line = textfmt::TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    auto cols = Split(line, ',');
    // Short rows are skipped whole; the highest column read below is 75.
    if (cols.size() < 78) continue;
    std::string px = Col(cols, 0);
    std::string sv = Col(cols, 1);
    // Skipped before any counting, so these sections are missing from the totals as well as from
    // the lists.
    if (px == "stats" || px == "be_acme_challenge" || px.starts_with("fe_tlsrouter_") ||
        px.starts_with("be_tlsleg_")) {
      continue;
    }
    if (sv == "FRONTEND") {
      FrontendStat f;
      f.Name = px;
      f.DisplayName = FrontendDisplayName(px);
      f.Mode = Col(cols, 75);
      f.Status = Col(cols, 17);
      f.Connections = ColInt(cols, 4);
      f.BytesIn = ColInt(cols, 8);
      f.BytesOut = ColInt(cols, 9);
      f.RequestsPerSec = ColInt(cols, 46);
      f.SessionsTotal = ColInt(cols, 7);
      // Only frontends feed the totals. The same traffic passes through the backends and servers,
      // and adding their rows would count it again.
      fs.Aggregate.Connections += f.Connections;
      fs.Aggregate.BytesIn += f.BytesIn;
      fs.Aggregate.BytesOut += f.BytesOut;
      fs.Aggregate.RequestsPerSec += f.RequestsPerSec;
      fs.Aggregate.ReqTotal += ColInt(cols, 48);
      fs.Frontends.push_back(std::move(f));
    } else if (sv == "BACKEND") {
      // Server rows may come before or after this one, since either creates the group. Without a
      // BACKEND row the group keeps an empty status and zero counters.
      BackendAgg& b = findBackend(px, Col(cols, 75));
      b.Status = Col(cols, 17);
      b.Connections = ColInt(cols, 4);
      b.BytesIn = ColInt(cols, 8);
      b.BytesOut = ColInt(cols, 9);
    } else {
      BackendAgg& b = findBackend(px, Col(cols, 75));
      BackendServerStatus s;
      s.Proxy = px;
      s.Server = sv;
      s.Status = Col(cols, 17);
      s.CheckStatus = Col(cols, 36);
      s.Cur = ColInt(cols, 4);
      s.Max = ColInt(cols, 5);
      s.BytesIn = ColInt(cols, 8);
      s.BytesOut = ColInt(cols, 9);
      s.LastChk = Col(cols, 56);
      s.Downtime = ColInt(cols, 24);
      s.Address = Col(cols, 73);
      b.Servers.push_back(std::move(s));
    }
  }
  return fs;
}

HAProxyInfo parseInfo(std::string_view reply) {
  HAProxyInfo info;
  for (std::string_view line : Split(reply, '\n')) {
    // Splits at the first colon followed by a blank, so a value may contain colons itself. Lines
    // without that pair are passed over, and a key that does not appear leaves its field at the
    // default.
    size_t at = line.find(": ");
    if (at == std::string_view::npos) continue;
    std::string_view key = textfmt::TrimSpace(line.substr(0, at));
    std::string_view val = textfmt::TrimSpace(line.substr(at + 2));
    if (key == "Version")
      info.Version = std::string(val);
    else if (key == "Uptime")
      info.Uptime = std::string(val);
    else if (key == "Uptime_sec")
      info.UptimeSec = parseInt(val);
    else if (key == "Start_time_sec")
      info.StartTimeSec = parseInt(val);
    else if (key == "Pid")
      info.Pid = parseInt(val);
    else if (key == "Nbthread")
      info.Nbthread = parseInt(val);
    else if (key == "Maxconn")
      info.Maxconn = parseInt(val);
    else if (key == "CurrConns")
      info.CurrConns = parseInt(val);
    else if (key == "Idle_pct")
      info.IdlePct = parseInt(val);
  }
  return info;
}

std::vector<Session> parseSessions(std::string_view reply) {
  std::vector<Session> out;
  for (std::string_view raw : Split(reply, '\n')) {
    std::string_view line = textfmt::TrimSpace(raw);
    // Each session is expected on one line of key=value words; lines without a source address hold
    // nothing to list.
    if (line.find("src=") == std::string_view::npos) continue;
    std::string src, fe, be, srv, age;
    for (std::string_view f : textfmt::Fields(line)) {
      size_t eq = f.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view k = f.substr(0, eq);
      std::string v(f.substr(eq + 1));
      if (k == "src")
        src = v;
      else if (k == "fe")
        fe = v;
      else if (k == "be")
        be = v;
      else if (k == "srv")
        srv = v;
      else if (k == "age")
        age = v;
    }
    // Drops sessions without a client, frontend or backend to show, among them those on the GLOBAL
    // frontend, which serves the stats socket.
    if (src.empty() || fe.empty() || be.empty() || fe == "GLOBAL" || be == "<NONE>") continue;
    Session s;
    // The last colon separates the port, because an IPv6 address has colons of its own: "::1:5000"
    // gives IP "::1" and port "5000".
    size_t colon = src.rfind(':');
    if (colon == std::string::npos) {
      s.IP = src;
    } else {
      s.IP = src.substr(0, colon);
      s.Port = src.substr(colon + 1);
    }
    // The same display names as in the statistics, so both can be matched by name.
    s.Frontend = FrontendDisplayName(fe);
    s.Backend = BackendDisplayName(be);
    s.Server = srv;
    s.Age = age;
    out.push_back(std::move(s));
  }
  return out;
}

void to_json(nlohmann::json& j, const Stats& v) {
  j = {{"connections", v.Connections},
       {"bytes_in", v.BytesIn},
       {"bytes_out", v.BytesOut},
       {"requests_per_sec", v.RequestsPerSec},
       {"req_total", v.ReqTotal}};
}

void to_json(nlohmann::json& j, const FrontendStat& v) {
  j = {{"name", v.Name},
       {"display_name", v.DisplayName},
       {"mode", v.Mode},
       {"status", v.Status},
       {"connections", v.Connections},
       {"bytes_in", v.BytesIn},
       {"bytes_out", v.BytesOut},
       {"requests_per_sec", v.RequestsPerSec},
       {"sessions_total", v.SessionsTotal}};
}

// ordered_json keeps the keys in the order written here, so moving a pair changes the answer.
void to_json(nlohmann::ordered_json& j, const BackendServerStatus& v) {
  j = {{"proxy", v.Proxy},        {"server", v.Server},
       {"status", v.Status},      {"check_status", v.CheckStatus},
       {"cur_sessions", v.Cur},   {"max_sessions", v.Max},
       {"bytes_in", v.BytesIn},   {"bytes_out", v.BytesOut},
       {"last_check", v.LastChk}, {"downtime", v.Downtime},
       {"address", v.Address}};
}

// Goes through the ordered overload so that the keys are listed once; the plain json type then
// sorts them by name.
void to_json(nlohmann::json& j, const BackendServerStatus& v) {
  nlohmann::ordered_json o;
  to_json(o, v);
  j = o;
}

// The servers vector is converted element by element through the plain json overload above.
void to_json(nlohmann::json& j, const BackendAgg& v) {
  j = {{"name", v.Name},          {"display_name", v.DisplayName}, {"mode", v.Mode},
       {"status", v.Status},      {"connections", v.Connections},  {"bytes_in", v.BytesIn},
       {"bytes_out", v.BytesOut}, {"servers", v.Servers}};
}

void to_json(nlohmann::json& j, const FullStats& v) {
  j = {{"aggregate", v.Aggregate}, {"frontends", v.Frontends}, {"backends", v.Backends}};
}

// StartTimeSec is not part of the JSON; code that needs it reads the struct.
void to_json(nlohmann::json& j, const HAProxyInfo& v) {
  j = {{"version", v.Version},      {"uptime", v.Uptime},
       {"uptime_sec", v.UptimeSec}, {"pid", v.Pid},
       {"nbthread", v.Nbthread},    {"maxconn", v.Maxconn},
       {"curr_conns", v.CurrConns}, {"idle_pct", v.IdlePct}};
}

void to_json(nlohmann::json& j, const Session& v) {
  j = {{"ip", v.IP},           {"port", v.Port},     {"frontend", v.Frontend},
       {"backend", v.Backend}, {"server", v.Server}, {"age", v.Age}};
}

}  // namespace dodive::haproxy
