#include "haproxy/validate.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "haproxy/layout.h"
#include "haproxy/names.h"
#include "log/log.h"
#include "paths/paths.h"
#include "pki/bundle.h"
#include "pki/ipnet.h"
#include "textfmt/textfmt.h"

namespace dodive::haproxy {

namespace {

const std::set<std::string, std::less<>>& BalanceAlgorithms() {
  static const std::set<std::string, std::less<>> s = {
      "roundrobin", "static-rr", "leastconn", "first", "source", "random", "uri"};
  return s;
}

const std::set<std::string, std::less<>>& SectionKeywords() {
  static const std::set<std::string, std::less<>> s = {
      "global",      "defaults",  "listen",   "frontend", "backend",     "peers", "resolvers",
      "mailers",     "program",   "userlist", "ring",     "http-errors", "cache", "fcgi-app",
      "log-forward", "crt-store", "traces",   "acme",     "ocsp-update", "table"};
  return s;
}

const std::set<std::string, std::less<>>& ForbiddenDirectives() {
  static const std::set<std::string, std::less<>> s = {
      "external-check",   "command", "lua-load",  "lua-load-per-thread",
      "lua-prepend-path", "setenv",  "presetenv", "insecure-fork-wanted"};
  return s;
}

const std::set<std::string, std::less<>>& AllowedDirectives() {
  static const std::set<std::string, std::less<>> s = {"acl",
                                                       "balance",
                                                       "capture",
                                                       "compression",
                                                       "cookie",
                                                       "description",
                                                       "disabled",
                                                       "enabled",
                                                       "force-persist",
                                                       "fullconn",
                                                       "hash-type",
                                                       "http-check",
                                                       "http-request",
                                                       "http-response",
                                                       "http-reuse",
                                                       "http-send-name-header",
                                                       "id",
                                                       "ignore-persist",
                                                       "log",
                                                       "log-format",
                                                       "log-tag",
                                                       "maxconn",
                                                       "mode",
                                                       "monitor-uri",
                                                       "option",
                                                       "persist",
                                                       "rate-limit",
                                                       "redirect",
                                                       "retries",
                                                       "source",
                                                       "stick",
                                                       "stick-table",
                                                       "tcp-request",
                                                       "tcp-response",
                                                       "timeout",
                                                       "unique-id-format",
                                                       "unique-id-header",
                                                       "use-server"};
  return s;
}

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 32 || u == 127;
  });
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What HAProxy's line parser makes of the text, as far as a judgement needs it: "\xNN" escapes
// decoded, other backslashes dropped, quote characters removed, lower case.
std::string Decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      if (i + 3 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X') && HexVal(s[i + 2]) >= 0 &&
          HexVal(s[i + 3]) >= 0) {
        c = static_cast<char>(HexVal(s[i + 2]) * 16 + HexVal(s[i + 3]));
        i += 3;
      } else {
        continue;  // the escaped character itself follows
      }
    }
    if (c == '"' || c == '\'') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out += c;
  }
  return out;
}

std::string FirstWord(std::string_view line) {
  std::string_view t = textfmt::TrimSpace(line);
  size_t end = t.find_first_of(" \t\r\n\v\f");
  return std::string(t.substr(0, end));
}

// The first word, trimmed, lower-cased, without quote characters and backslashes.
std::string NormalizeConfigToken(std::string_view word) {
  return Decode(textfmt::TrimSpace(word));
}

// How HAProxy's line parser reads one custom line.
struct ParsedLine {
  std::vector<std::string> words;
  bool expands = false;  // "$" inside double quotes: an environment variable would be put in
  bool broken = false;   // an open quote or a "\x" without two hex digits
};

// The words of a line as HAProxy's configuration parser makes them: blanks outside quotes
// separate words; "#" outside quotes ends the line; single quotes keep everything up to the
// next single quote as it is; double quotes keep blanks and "#" but still read backslash
// escapes and "$" (environment variables: "$NAME", "${NAME}", "${NAME-default}",
// "${NAME[*]}", "${.FILE}"...). Backslash escapes outside single quotes: "\\", "\ ", "\t",
// "\n", "\r", "\#", "\'", "\"", "\xNN" anywhere, "\$" only inside double quotes; any other
// backslash stays as it is.
ParsedLine ParseLine(std::string_view s) {
  ParsedLine p;
  std::string cur;
  bool in_word = false, squote = false, dquote = false;
  auto end_word = [&] {
    if (in_word) p.words.push_back(std::move(cur));
    cur.clear();
    in_word = false;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (squote) {
      if (c == '\'') {
        squote = false;
      } else {
        cur += c;
      }
      continue;
    }
    if (c == '\\') {
      in_word = true;
      char n = i + 1 < s.size() ? s[i + 1] : '\0';
      switch (n) {
        case ' ':
        case '\\':
        case '#':
        case '\'':
        case '"':
          cur += n;
          ++i;
          break;
        case 't':
          cur += '\t';
          ++i;
          break;
        case 'n':
          cur += '\n';
          ++i;
          break;
        case 'r':
          cur += '\r';
          ++i;
          break;
        case '$':
          cur += dquote ? "$" : "\\$";
          ++i;
          break;
        case 'x':
        case 'X':
          if (n == 'x' && i + 3 < s.size() && HexVal(s[i + 2]) >= 0 && HexVal(s[i + 3]) >= 0) {
            cur += static_cast<char>(HexVal(s[i + 2]) * 16 + HexVal(s[i + 3]));
            i += 3;
          } else if (n == 'x') {
            p.broken = true;
            return p;
          } else {
            cur += c;
          }
          break;
        default:
          cur += c;  // not an escape: the backslash stays, the next character is read as usual
      }
      continue;
    }
    if (c == '\'' && !dquote) {
      squote = in_word = true;
      continue;
    }
    if (c == '"') {
      dquote = !dquote;
      in_word = true;
      continue;
    }
    if (c == '$' && dquote) {
      p.expands = true;
      cur += c;
      continue;
    }
    if (!dquote) {
      if (c == '#') break;
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        end_word();
        continue;
      }
    }
    cur += c;
    in_word = true;
  }
  if (squote || dquote) p.broken = true;
  end_word();
  return p;
}

// Whether a token (lower case) names a keyword that reads or changes files or runs code: the
// keywords themselves, whole, and the families of converters, fetches and actions by their
// own prefixes ("map_str", "lua.check"), never a word that merely begins like one
// ("maps.example.com", "mapi_path", "luana.example.com").
bool IsDangerousToken(std::string_view tok) {
  static const std::array<std::string_view, 14> exact = {"file",
                                                         "lf-file",
                                                         "errorfile",
                                                         "errorfiles",
                                                         "use-service",
                                                         "external-check",
                                                         "insecure-fork-wanted",
                                                         "-f",
                                                         "map",
                                                         "add-acl",
                                                         "del-acl",
                                                         "set-map",
                                                         "del-map",
                                                         "lua"};
  for (auto e : exact)
    if (tok == e) return true;
  // map_<match>[_<output>] converters, lua.<name> actions, fetches, converters and services,
  // lua-<...> directives.
  return tok.starts_with("map_") || tok.starts_with("lua.") || tok.starts_with("lua-");
}

// The first token of the line that reads or changes files or runs code, or "" when none.
// The line is read into words as HAProxy reads it; every word, every sample-fetch and
// converter name and every word inside a log-format expression is looked at, wherever it
// stands. A NUL from "\x00" ends a word for HAProxy and separates tokens here.
std::string DangerousToken(std::string_view line) {
  for (std::string d : ParseLine(line).words) {
    for (char& c : d) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c == ',' || c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}' ||
          c == '%' || c == '\0' || std::isspace(static_cast<unsigned char>(c))) {
        c = ' ';
      }
    }
    size_t i = 0;
    while (i < d.size()) {
      while (i < d.size() && d[i] == ' ') ++i;
      size_t start = i;
      while (i < d.size() && d[i] != ' ') ++i;
      std::string_view tok(d.data() + start, i - start);
      if (!tok.empty() && IsDangerousToken(tok)) return std::string(tok);
    }
  }
  return "";
}

enum class Verdict { kOk, kNul, kSection, kNotAllowed, kUnreadable, kExpands, kDangerous };

Verdict JudgeLine(std::string_view line, std::string* detail) {
  if (line.find('\0') != std::string_view::npos) return Verdict::kNul;
  std::string word = FirstWord(line);
  std::string norm = NormalizeConfigToken(word);
  *detail = word;
  if (SectionKeywords().contains(norm) || ForbiddenDirectives().contains(norm)) {
    return Verdict::kSection;
  }
  if (!AllowedDirectives().contains(norm)) return Verdict::kNotAllowed;
  ParsedLine parsed = ParseLine(line);
  if (parsed.broken) return Verdict::kUnreadable;
  // A variable's value (or the default written beside it) could assemble any word, and what
  // HAProxy's environment holds is not known when the line is saved.
  if (parsed.expands) return Verdict::kExpands;
  std::string tok = DangerousToken(line);
  if (!tok.empty()) {
    *detail = tok;
    return Verdict::kDangerous;
  }
  return Verdict::kOk;
}

// An IPv4 address as the IPv6 address that maps it (::ffff:a.b.c.d), so that both families
// compare as one.
in6_addr Mapped(in_addr v4) {
  in6_addr v6{};
  v6.s6_addr[10] = 0xff;
  v6.s6_addr[11] = 0xff;
  std::memcpy(&v6.s6_addr[12], &v4.s_addr, 4);
  return v6;
}

std::vector<in6_addr> AddressesOf(const addrinfo* list) {
  std::vector<in6_addr> out;
  for (const addrinfo* i = list; i; i = i->ai_next) {
    if (i->ai_family == AF_INET)
      out.push_back(Mapped(reinterpret_cast<const sockaddr_in*>(i->ai_addr)->sin_addr));
    else if (i->ai_family == AF_INET6)
      out.push_back(reinterpret_cast<const sockaddr_in6*>(i->ai_addr)->sin6_addr);
  }
  return out;
}

// How long the check of servers' addresses waits for the resolver with their names, for all
// of them together.
constexpr std::chrono::seconds kResolveBound{3};

// The addresses of a server address written as numbers, read the way HAProxy reads it when it
// loads the configuration: every numeric form of the C library (IPv6 in any spelling, and the
// classic IPv4 forms "127.1", "2130706433", "0x7f000001", "0177.0.0.1", "0"). None for a name.
std::optional<std::vector<in6_addr>> NumericAddresses(const std::string& a) {
  // The usual spellings without the C library's resolver machinery (a render reads thousands).
  in_addr v4{};
  if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) return std::vector<in6_addr>{Mapped(v4)};
  in6_addr v6{};
  if (::inet_pton(AF_INET6, a.c_str(), &v6) == 1) return std::vector<in6_addr>{v6};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (::getaddrinfo(a.c_str(), nullptr, &hints, &res) != 0) return std::nullopt;
  auto out = AddressesOf(res);
  ::freeaddrinfo(res);
  return out;
}

// What the lookup of one server name found.
struct NameAnswer {
  enum class Kind {
    kAddresses,       // the resolver answered with these addresses
    kFailed,          // the resolver answered that the name is unknown or failed
    kNoAnswerInTime,  // no answer within the bound (or no thread to ask on)
  };
  Kind kind = Kind::kNoAnswerInTime;
  std::vector<in6_addr> addresses;
};

// Threads that look up names: at most this many for one call, and at most kLookupThreadsMax in
// the whole process, lookups left behind at a bound included.
constexpr size_t kLookupThreadsPerCall = 16;
constexpr int kLookupThreadsMax = 64;
std::atomic<int> g_lookup_threads{0};

// One call's names and answers, shared by the caller and its lookup threads: whoever ends last
// frees it, so a lookup that outlives the caller's bound writes only into memory of its own.
struct LookupBatch {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> names;
  std::vector<NameAnswer> answers;
  size_t next = 0;      // the first name no thread has taken
  size_t answered = 0;  // names whose lookup returned
  bool abandoned = false;
};

// A lookup thread: takes the next name of the batch until none is left or the caller stopped
// waiting, and asks the C library for it, blocking.
void LookupNamesOf(std::shared_ptr<LookupBatch> b) {
  ::pthread_setname_np(::pthread_self(), "name-lookup");
  for (;;) {
    size_t i = 0;
    std::string name;
    {
      std::lock_guard l(b->mu);
      if (b->abandoned || b->next == b->names.size()) break;
      i = b->next++;
      name = b->names[i];
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    NameAnswer a;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0) {
      a.kind = NameAnswer::Kind::kAddresses;
      a.addresses = AddressesOf(res);
      ::freeaddrinfo(res);
    } else {
      a.kind = NameAnswer::Kind::kFailed;
    }
    {
      std::lock_guard l(b->mu);
      b->answers[i] = std::move(a);
      ++b->answered;
    }
    b->cv.notify_all();
  }
  g_lookup_threads.fetch_sub(1);
}

// Lookups of names through the C library's resolver (the hosts file first, as HAProxy resolves
// a server's name at start), by plain getaddrinfo on a few threads of our own, waited for up to
// `bound` in all. One answer per name, in order. A lookup still running at the bound is left to
// its thread, which ends as soon as the resolver returns; the names no thread has taken by then
// are not asked for at all.
std::vector<NameAnswer> LookupNames(const std::vector<std::string>& names,
                                    std::chrono::milliseconds bound) {
  const size_t n = names.size();
  if (n == 0) return {};
  auto b = std::make_shared<LookupBatch>();
  b->names = names;
  b->answers.resize(n);
  size_t started = 0;
  while (started < std::min(n, kLookupThreadsPerCall)) {
    int busy = g_lookup_threads.load();
    if (busy >= kLookupThreadsMax) break;
    if (!g_lookup_threads.compare_exchange_weak(busy, busy + 1)) continue;
    try {
      std::thread(LookupNamesOf, b).detach();
      ++started;
    } catch (const std::system_error&) {
      g_lookup_threads.fetch_sub(1);
      break;
    }
  }
  std::unique_lock l(b->mu);
  if (started > 0) b->cv.wait_for(l, bound, [&] { return b->answered == n; });
  b->abandoned = true;
  return b->answers;
}

std::mutex g_ports_mu;
std::vector<int64_t> g_app_ports = {8080};

std::vector<int64_t> AppPorts() {
  std::lock_guard l(g_ports_mu);
  return g_app_ports;
}

bool IsPathChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&()*+,;=:@/?%").find(c) != std::string_view::npos;
}

// A status code, a range or a comma-separated list of them, as HAProxy's "expect status"
// reads it: 200, 200-399, 200,301-302.
bool IsStatusList(std::string_view s) {
  static const std::regex re(
      R"(^[1-5][0-9][0-9](-[1-5][0-9][0-9])?(,[1-5][0-9][0-9](-[1-5][0-9][0-9])?)*$)");
  if (!std::regex_match(s.begin(), s.end(), re)) return false;
  // every range goes upwards
  size_t i = 0;
  while (i < s.size()) {
    size_t comma = s.find(',', i);
    std::string_view part = s.substr(i, comma == std::string_view::npos ? s.npos : comma - i);
    size_t dash = part.find('-');
    if (dash != std::string_view::npos && part.substr(0, dash) > part.substr(dash + 1))
      return false;
    if (comma == std::string_view::npos) break;
    i = comma + 1;
  }
  return true;
}

std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string(p);
  if (p.size() == 1) return "/";
  return std::string(p.substr(slash + 1));
}

}  // namespace

void SetAppListenPorts(std::vector<int64_t> ports) {
  std::lock_guard l(g_ports_mu);
  g_app_ports = std::move(ports);
}

namespace {
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
}  // namespace

// Written out rather than as a regular expression: a render checks every host name of every
// host, and the expression cost a render of many hosts a third of its time.
bool ValidateHostname(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  if (s.starts_with("*.")) s.remove_prefix(2);
  for (;;) {
    size_t dot = s.find('.');
    std::string_view label = s.substr(0, dot);
    if (label.empty() || label.size() > 63 || !IsAlnum(label.front()) || !IsAlnum(label.back()))
      return false;
    for (char c : label)
      if (!IsAlnum(c) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

bool ValidateBackendName(std::string_view s) {
  if (s.empty() || s.size() > 64 || !IsAlnum(s.front())) return false;
  for (char c : s)
    if (!IsAlnum(c) && c != '_' && c != '-') return false;
  return true;
}

bool ValidateListenAddress(std::string_view s) {
  return s == "*" || pki::IsIP(s);
}

bool ValidateBackendAddress(std::string_view s) {
  if (s.empty() || HasControl(s)) return false;
  return pki::IsIP(s) || ValidateHostname(s);
}

bool ValidateMode(std::string_view s) {
  return s == "http" || s == "tcp";
}

bool ValidatePort(int64_t port) {
  return port >= 1 && port <= 65535;
}

bool ValidateBalanceAlgorithm(std::string_view s) {
  return BalanceAlgorithms().contains(s);
}

bool ValidateServerState(std::string_view s) {
  return s == "ready" || s == "drain" || s == "maint";
}

bool ValidateCertFileName(std::string_view name) {
  return pki::IsBundleFileName(name);
}

const std::vector<PerfBound>& PerfBounds() {
  static const std::vector<PerfBound> b = {
      {"maxconn", 1, 200000, &store::PerfSettings::MaxConn},
      {"ssl_cachesize", 1, 1000000, &store::PerfSettings::SSLCacheSize},
      {"nbthread", 1, 256, &store::PerfSettings::NbThread},
      {"bufsize", 4096, 1048576, &store::PerfSettings::BufSize},
      {"timeout_connect", 1, 3600, &store::PerfSettings::TimeoutConnect},
      {"timeout_client", 1, 86400, &store::PerfSettings::TimeoutClient},
      {"timeout_server", 1, 86400, &store::PerfSettings::TimeoutServer},
      {"timeout_http_request", 1, 3600, &store::PerfSettings::TimeoutHTTPRequest},
      {"timeout_keep_alive", 1, 3600, &store::PerfSettings::TimeoutKeepAlive},
      {"hard_stop_after", 10, 3600, &store::PerfSettings::HardStopAfter},
      {"cache_size_mb", 1, 65536, &store::PerfSettings::CacheMaxSizeMB},
      {"cache_object_kb", 1, 1048576, &store::PerfSettings::CacheMaxObjectKB},
      {"cache_max_age", 1, 31536000, &store::PerfSettings::CacheMaxAge},
      {"conn_guard_limit", 20, 100000, &store::PerfSettings::ConnGuardLimit},
  };
  return b;
}

namespace {

// What HAProxy 2.6 itself refuses inside the bounds table.
constexpr int kHAProxyMaxThreads = 64;
constexpr int kHAProxyMaxCacheMB = 4095;
constexpr int kDefaultCacheMB = 256;
constexpr int kDefaultObjectKB = 10240;

// The value of the field `key` names (0 for no such field).
int PerfField(const store::PerfSettings& p, std::string_view key) {
  for (const auto& b : PerfBounds()) {
    if (key == b.key) return p.*b.field;
  }
  return 0;
}

}  // namespace

std::string PerfHAProxyRefusal(const store::PerfSettings& p) {
  if (p.NbThread > kHAProxyMaxThreads) return "nbthread";
  if (p.CacheMaxSizeMB > kHAProxyMaxCacheMB) return "cache_size_mb";
  int64_t cacheMB = p.CacheMaxSizeMB > 0 ? p.CacheMaxSizeMB : kDefaultCacheMB;
  int64_t objKB = p.CacheMaxObjectKB > 0 ? p.CacheMaxObjectKB : kDefaultObjectKB;
  // HAProxy refuses an object size above half of the cache.
  if (objKB * 1024 > cacheMB * 1024 * 1024 / 2) return "cache_object_kb";
  return "";
}

Status CheckPerfBounds(const store::PerfSettings& p) {
  for (const auto& b : PerfBounds()) {
    int v = p.*b.field;
    if (v != 0 && (v < b.min || v > b.max)) {
      return Errf("Performance-Einstellung {}: {} liegt außerhalb von {}–{}", b.key, v, b.min,
                  b.max);
    }
  }
  return Ok();
}

Status CheckPerfSettings(const store::PerfSettings& p) {
  DODIVE_TRY(CheckPerfBounds(p));
  if (auto key = PerfHAProxyRefusal(p); !key.empty()) {
    return Errf("Performance-Einstellung {}: {} würde HAProxy ablehnen", key, PerfField(p, key));
  }
  return Ok();
}

Status CheckPerfSettingRows(store::DB& db) {
  std::vector<std::string> keys;
  for (const auto& b : PerfBounds()) keys.push_back(std::string("perf_") + b.key);
  for (const char* k :
       {"perf_tls_tickets", "perf_compression", "perf_server_state", "perf_dns_resolvers"})
    keys.emplace_back(k);
  auto rows = store::getSettings(db, keys);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& b : PerfBounds()) {
    auto it = rows->find(std::string("perf_") + b.key);
    if (it == rows->end()) continue;
    std::string v = textfmt::Trimmed(it->second);
    if (v.empty()) continue;
    int64_t n = -1;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size() || n < 0) {
      return Errf("Performance-Einstellung {}: {} ist keine ganze Zahl ab 0", b.key,
                  textfmt::QuoteStart(it->second));
    }
    if (n != 0 && (n < b.min || n > b.max)) {
      return Errf("Performance-Einstellung {}: {} liegt außerhalb von {}–{}", b.key, n, b.min,
                  b.max);
    }
  }
  auto among = [&](const char* key, std::initializer_list<std::string_view> allowed) -> Status {
    auto it = rows->find(key);
    if (it == rows->end()) return Ok();
    for (auto a : allowed)
      if (it->second == a) return Ok();
    return Errf("Performance-Einstellung {}: {} ist kein gespeicherter Wert der Seite",
                std::string_view(key).substr(5), textfmt::QuoteStart(it->second));
  };
  DODIVE_TRY(among("perf_tls_tickets", {"on", "off", ""}));
  DODIVE_TRY(among("perf_compression", {"on", "off", ""}));
  DODIVE_TRY(among("perf_server_state", {"true", "false", "1", "0", ""}));
  DODIVE_TRY(among("perf_dns_resolvers", {"true", "false", "1", "0", ""}));
  auto perf = store::GetPerfSettings(db);
  if (!perf) return std::unexpected(perf.error());
  return CheckPerfSettings(*perf);
}

bool ValidHSTSDays(int64_t days) {
  return days == 0 || std::find(std::begin(kHSTSDayChoices), std::end(kHSTSDayChoices), days) !=
                          std::end(kHSTSDayChoices);
}

bool ValidTimeoutSeconds(int64_t seconds) {
  return seconds >= 0 && seconds <= kMaxTimeoutSeconds;
}

namespace {

// The German refusal of a custom line numbered n, or an empty text for kOk.
std::string RefusalText(Verdict v, int n, const std::string& detail) {
  switch (v) {
    case Verdict::kOk:
      return "";
    case Verdict::kNul:
      return fmt::format("Eigene Konfiguration (Zeile {}) enthält ein Nullzeichen", n);
    case Verdict::kSection:
      return fmt::format(
          "Eigene Konfiguration (Zeile {}): Direktive {} ist nicht erlaubt — sie würde einen "
          "neuen HAProxy-Abschnitt öffnen oder Code ausführen",
          n, textfmt::Quote(detail));
    case Verdict::kNotAllowed:
      return fmt::format(
          "Eigene Konfiguration (Zeile {}): Direktive {} ist nicht freigegeben. Erlaubt sind "
          "u.a. option, timeout, http-request/-response, acl, balance, cookie, stick-table, "
          "redirect",
          n, textfmt::Quote(detail));
    case Verdict::kUnreadable:
      return fmt::format(
          "Eigene Konfiguration (Zeile {}): offenes Anführungszeichen oder unvollständige "
          "\\x-Folge — HAProxy könnte die Zeile nicht lesen",
          n);
    case Verdict::kExpands:
      return fmt::format(
          "Eigene Konfiguration (Zeile {}): \"$\" in doppelten Anführungszeichen ist nicht "
          "erlaubt — HAProxy würde dort eine Umgebungsvariable einsetzen. Ein Dollarzeichen "
          "als Text: \\$ oder in einfachen Anführungszeichen",
          n);
    case Verdict::kDangerous:
      return fmt::format(
          "Eigene Konfiguration (Zeile {}): {} ist nicht erlaubt — eigene Direktiven dürfen "
          "keine Dateien lesen oder ändern, keine Maps oder ACL-Dateien bearbeiten und keinen "
          "Code ausführen",
          n, textfmt::Quote(detail));
  }
  return "";
}

}  // namespace

bool CustomLineAllowed(std::string_view line) {
  std::string detail;
  return JudgeLine(line, &detail) == Verdict::kOk;
}

std::vector<RefusedCustomLine> RefusedCustomLines(std::string_view text) {
  std::vector<RefusedCustomLine> out;
  int n = 0;
  for (std::string_view line : textfmt::Lines(text)) {
    ++n;
    std::string_view t = TrimCustomLine(line);
    if (t.empty()) continue;
    std::string reason;
    if (t.find("DODI-VE-MANAGED") != std::string_view::npos ||
        t.find("DODI-VE-GLOBAL") != std::string_view::npos ||
        t.find("DODI-VE-DEFAULTS") != std::string_view::npos) {
      reason = fmt::format(
          "Eigene Konfiguration (Zeile {}): die Zeile enthält eine Markierung der generierten "
          "Konfiguration (DODI-VE-…)",
          n);
    } else if (t.front() != '#') {
      std::string detail;
      reason = RefusalText(JudgeLine(t, &detail), n, detail);
    }
    if (!reason.empty()) out.push_back({n, std::string(t), std::move(reason)});
  }
  return out;
}

std::string_view TrimCustomLine(std::string_view line) {
  const char* ws = " \t\r\n\v\f";
  size_t b = line.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = line.find_last_not_of(ws);
  return line.substr(b, e - b + 1);
}

Status ValidateCustomConfig(std::string_view text) {
  if (textfmt::TrimSpace(text).empty()) return Ok();
  if (text.size() > 8192) {
    return Err("Eigene HAProxy-Konfiguration ist zu lang (max. 8192 Zeichen)");
  }
  // HAProxy ends a line at a carriage return as well: a line behind it would escape the
  // checks below.
  if (text.find('\r') != std::string_view::npos) {
    return Err(
        "Eigene HAProxy-Konfiguration enthält einen Wagenrücklauf (CR) — Zeilen nur mit "
        "Zeilenumbruch (LF) trennen");
  }
  int n = 0;
  for (std::string_view line : textfmt::Lines(text)) {
    ++n;
    std::string_view t = textfmt::TrimSpace(line);
    if (t.empty() || t.front() == '#') continue;
    std::string detail;
    std::string refusal = RefusalText(JudgeLine(line, &detail), n, detail);
    if (!refusal.empty()) return Err(refusal);
  }
  return Ok();
}

namespace {

using textfmt::Quote;

// The name (only its slug reaches the configuration), mode, listen address and port.
Status CheckListener(const store::ProxyHost& h) {
  std::string_view name = textfmt::TrimSpace(h.Name);
  if (name.empty()) return Err("Name darf nicht leer sein");
  if (name.size() > 128 || HasControl(name)) {
    return Err("Name enthält ungültige Zeichen oder ist zu lang");
  }
  if (Slug(name).empty())
    return Err("Name muss mindestens einen Buchstaben oder eine Ziffer enthalten");
  if (!ValidateMode(h.Mode)) {
    return Errf("Ungültiger Modus {} (erlaubt: http, tcp)", Quote(h.Mode));
  }
  if (!ValidateListenAddress(h.ListenAddress)) {
    return Errf("Ungültige Listen-Adresse {} (erlaubt: * oder eine IP)", Quote(h.ListenAddress));
  }
  if (!ValidatePort(h.ListenPort)) return Errf("Ungültiger Listen-Port {} (1–65535)", h.ListenPort);
  return Ok();
}

// The numbers the configuration multiplies or writes as times, within the form's bounds: the
// products in the backend section stay far inside 64 bits.
Status CheckLimits(const store::ProxyHost& h) {
  if (h.MaxUploadMB < 0 || h.MaxUploadMB > kMaxUploadMB) {
    return Errf("Max. Upload muss zwischen 0 und {} MB liegen (0 = unbegrenzt)", kMaxUploadMB);
  }
  if (!ValidHSTSDays(h.HSTSDays)) {
    return Errf("Ungültige HSTS-Dauer {} Tage (erlaubt: 1, 30, 180 oder 365; 0 = aus)", h.HSTSDays);
  }
  if (!ValidTimeoutSeconds(h.ServerTimeoutSeconds)) {
    return Errf("Ungültiger Server-Timeout {} s (0–{}, 0 = Standard)", h.ServerTimeoutSeconds,
                kMaxTimeoutSeconds);
  }
  if (!ValidTimeoutSeconds(h.QueueTimeoutSeconds)) {
    return Errf("Ungültiger Queue-Timeout {} s (0–{}, 0 = Standard)", h.QueueTimeoutSeconds,
                kMaxTimeoutSeconds);
  }
  return Ok();
}

Status CheckBalance(const store::ProxyHost& h) {
  if (!ValidateBalanceAlgorithm(h.BalanceAlgorithm)) {
    return Errf("Ungültiger Balance-Algorithmus {}", Quote(h.BalanceAlgorithm));
  }
  return Ok();
}

Status CheckHealthCheck(const store::ProxyHost& h) {
  const std::string& path = h.HealthCheckPath;
  if (HasControl(path) || path.find(' ') != std::string::npos) {
    return Err(
        "Health-Check-Pfad enthält ungültige Zeichen (kein Leerzeichen/Zeilenumbruch erlaubt)");
  }
  if (path.size() > 256) return Err("Health-Check-Pfad ist zu lang (max. 256 Zeichen)");
  // HAProxy would read "#" as a comment, quotes and backslashes as its own syntax.
  if (!path.empty() &&
      (path.front() != '/' || !std::all_of(path.begin(), path.end(), IsPathChar))) {
    return Err(
        "Health-Check-Pfad muss mit / beginnen und darf nur Zeichen einer URL enthalten (kein #, "
        "keine Anführungszeichen, kein Backslash)");
  }
  const std::string& expect = h.HealthCheckExpect;
  if (HasControl(expect) || expect.size() > 128) {
    return Err("Health-Check-Erwartung enthält ungültige Zeichen oder ist zu lang");
  }
  if (!expect.empty() && !IsStatusList(expect)) {
    return Err(
        "Health-Check-Erwartung muss ein Statuscode, ein Bereich oder eine Liste davon sein "
        "(z. B. 200, 200-399 oder 200,301-302)");
  }
  return Ok();
}

Status CheckHostnames(const store::ProxyHost& h) {
  for (const auto& hn : h.Hostnames) {
    if (!ValidateHostname(hn)) return Errf("Ungültiger Hostname {}", Quote(hn));
  }
  return Ok();
}

Status CheckCertificateName(const store::ProxyHost& h) {
  if (!h.CertificatePath.empty()) {
    std::string base = BaseName(h.CertificatePath);
    if (!ValidateCertFileName(base)) {
      return Errf("Ungültiger Zertifikatsname {} (erlaubt: Buchstaben, Ziffern und . _ - * @ +)",
                  Quote(base));
    }
  }
  return Ok();
}

Status CheckAllowedCIDRs(const store::ProxyHost& h) {
  if (auto st = pki::ValidateCIDRs(h.AllowedCIDRs); !st) {
    return Err("Ungültige IP/CIDR: " + st.error().message);
  }
  return Ok();
}

Status CheckServers(const std::vector<store::ProxyBackend>& bes) {
  std::set<std::string> seen;
  for (const auto& b : bes) {
    if (!ValidateBackendName(b.Name)) {
      return Errf("Ungültiger Backend-Name {} (nur Buchstaben, Ziffern, _ und -)", Quote(b.Name));
    }
    if (!ValidateBackendAddress(b.Address)) {
      return Errf("Ungültige Backend-Adresse {}", Quote(b.Address));
    }
    if (!ValidatePort(b.Port)) {
      return Errf("Ungültiger Backend-Port {} für {} (1–65535)", b.Port, Quote(b.Name));
    }
    if (b.MaxConn < 0 || b.MaxConn > 100000) {
      return Errf("Ungültiges MaxConn {} für {} (0–100000, 0 = unbegrenzt)", b.MaxConn,
                  Quote(b.Name));
    }
    // HAProxy refuses a backend with two servers of one name.
    if (!seen.insert(b.Name).second) {
      return Errf("Backend-Name {} ist doppelt — jeder Backend-Server braucht einen eigenen Namen",
                  Quote(b.Name));
    }
  }
  return Ok();
}

// A server whose certificate is to be verified needs the system's CA bundle: HAProxy checks it
// against that file and nothing else, and without the file it would not be checked at all.
Status CheckCABundle(const std::vector<store::ProxyBackend>& bes) {
  const std::string& bundle = paths::Get().ca_bundle;
  for (const auto& b : bes) {
    if (!b.UseSSL || !b.SSLVerify || FileExists(bundle)) continue;
    return Errf(
        "Backend-Server {}: „prüfen“ verlangt die Prüfung seines Zertifikats, aber das "
        "CA-Bündel des Systems {} fehlt — bitte das Paket ca-certificates installieren (apt-get "
        "install ca-certificates) oder „prüfen“ für diesen Server abwählen",
        Quote(b.Name), bundle);
  }
  return Ok();
}

// Which backend servers are the web interface itself (IsOwnWebListener), answered for many
// servers at once: this machine's name and interface addresses are read once. With kLookUp the
// names of all servers on an interface port are looked up together, within one bound for all
// of them; without, only what is judged without the resolver counts (addresses written as
// numbers, "localhost", this machine's own name).
class OwnListenerView {
 public:
  enum class Names { kLookUp, kLeave };
  explicit OwnListenerView(Names names) : look_up_(names == Names::kLookUp) {
    for (int64_t p : AppPorts())
      if (p != kACMEChallengePort) ports_.push_back(p);
  }
  // Takes the servers of a host; the administration host's, which may go there, are skipped.
  void Add(const store::ProxyHost& h, const std::vector<store::ProxyBackend>& bes) {
    if (!h.HopSecret.empty()) return;
    for (const auto& b : bes)
      if (OnInterfacePort(b.Port)) Note(b.Address);
  }
  // Looks up the names noted, together. A name without an answer within the bound counts as
  // not this machine (HAProxy's relayed clients are refused at the interface in any case) and
  // is logged.
  void Resolve() {
    auto found = LookupNames(names_, kResolveBound);
    for (size_t i = 0; i < names_.size(); ++i) {
      if (found[i].kind == NameAnswer::Kind::kNoAnswerInTime) {
        log::Warn(
            "Backend-Server-Name {} hat innerhalb von {} keine Antwort des Resolvers erhalten — "
            "nicht geprüft, ob er auf die Weboberfläche führt",
            textfmt::Quote(names_[i]), textfmt::FormatDuration(kResolveBound));
      }
      verdict_[names_[i]] = IsThisMachine(found[i].addresses);
    }
    names_.clear();
  }
  bool Contains(std::string_view address, int64_t port) const {
    if (!OnInterfacePort(port)) return false;
    auto it = verdict_.find(Normalized(address));
    return it != verdict_.end() && it->second;
  }

 private:
  bool OnInterfacePort(int64_t port) const {
    return std::find(ports_.begin(), ports_.end(), port) != ports_.end();
  }
  // The address as HAProxy reads it: case, brackets and a closing dot make no difference.
  static std::string Normalized(std::string_view address) {
    std::string a = textfmt::AsciiLower(textfmt::TrimSpace(address));
    if (a.size() > 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
    while (!a.empty() && a.back() == '.') a.pop_back();
    return a;
  }
  void Note(std::string_view address) {
    std::string a = Normalized(address);
    if (a.empty() || verdict_.contains(a)) return;
    if (!host_) {
      char host[256] = {};
      host_ = ::gethostname(host, sizeof host - 1) == 0 ? textfmt::AsciiLower(host) : "";
    }
    if (a == "localhost" || a.ends_with(".localhost") || (!host_->empty() && a == *host_)) {
      verdict_[a] = true;
    } else if (auto numeric = NumericAddresses(a)) {
      verdict_[a] = IsThisMachine(*numeric);
    } else {
      verdict_[a] = false;  // until the lookup says otherwise
      if (look_up_) names_.push_back(std::move(a));
    }
  }
  // A loopback or unspecified address (both reach this machine), or one of its interfaces'.
  bool IsThisMachine(const std::vector<in6_addr>& addrs) {
    for (const auto& v6 : addrs) {
      if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
      if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        uint32_t v4 = 0;
        std::memcpy(&v4, &v6.s6_addr[12], 4);
        v4 = ntohl(v4);
        if ((v4 >> 24) == 127 || v4 == 0) return true;
      }
    }
    if (addrs.empty()) return false;  // nothing HAProxy could connect to either
    const auto& mine = InterfaceAddresses();
    for (const auto& v6 : addrs) {
      for (const auto& m : mine)
        if (std::memcmp(&m, &v6, sizeof v6) == 0) return true;
    }
    return false;
  }
  const std::vector<in6_addr>& InterfaceAddresses() {
    if (interfaces_) return *interfaces_;
    interfaces_.emplace();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return *interfaces_;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr) continue;
      if (i->ifa_addr->sa_family == AF_INET) {
        interfaces_->push_back(Mapped(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr));
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        interfaces_->push_back(reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr);
      }
    }
    ::freeifaddrs(list);
    return *interfaces_;
  }

  bool look_up_;                                     // names go to the resolver
  std::vector<int64_t> ports_;                       // the interface's listener ports
  std::optional<std::string> host_;                  // this machine's name, lower case
  std::optional<std::vector<in6_addr>> interfaces_;  // its interfaces' addresses
  std::unordered_map<std::string, bool> verdict_;    // address as read → this machine
  std::vector<std::string> names_;                   // names noted and not yet looked up
};

// The administration host alone reaches the interface, with its hop secret; any other host
// there would hand its clients a loopback peer of their own choosing (no token for the metrics,
// one sign-in limiter for all of them).
Status CheckNotOwnListener(const store::ProxyHost& h, const std::vector<store::ProxyBackend>& bes,
                           const OwnListenerView& own) {
  if (!h.HopSecret.empty()) return Ok();
  for (const auto& b : bes) {
    if (own.Contains(b.Address, b.Port)) {
      return Errf(
          "Backend-Server {} ({}:{}) ist die Weboberfläche dieses Systems — ein Proxy-Host darf "
          "nicht auf sie weiterleiten. Für den Zugang über HAProxy die Admin-Domain in den "
          "Einstellungen verwenden.",
          Quote(b.Name), b.Address, b.Port);
    }
  }
  return Ok();
}

// What the render holds a stored host to. Whether a server is the interface itself is not
// judged here: the answer can change with a name's next lookup or an address this machine takes,
// and one such host must not stop every other host's change; HAProxy's relayed clients are
// refused at the interface (the relay guard) whatever a server's address leads to.
Status CheckStoredHostWith(const store::ProxyHost& h) {
  Status st = [&]() -> Status {
    DODIVE_TRY(CheckListener(h));
    DODIVE_TRY(CheckListenPort(h.ListenPort));
    DODIVE_TRY(CheckBalance(h));
    DODIVE_TRY(CheckLimits(h));
    DODIVE_TRY(CheckHostnames(h));
    DODIVE_TRY(CheckAllowedCIDRs(h));
    DODIVE_TRY(CheckHealthCheck(h));
    DODIVE_TRY(CheckCertificateName(h));
    return CheckServers(h.Backends);
  }();
  if (st) return st;
  return Errf("Proxy-Host {} (ID {}): {}", Quote(h.Name), h.ID, st.error().message);
}

}  // namespace

// Port 80 and the challenge server's port, which every configuration holds itself: a proxy
// there could never bind.
Status CheckListenPort(int64_t port) {
  if (port == 80) {
    return Err(kPort80Refusal);
  }
  if (port == kACMEChallengePort) {
    return Errf(
        "Port {} ist reserviert (ACME-Challenge-Server dieses Systems) — bitte einen anderen "
        "Port wählen.",
        port);
  }
  return Ok();
}

std::string OwnListenerRefusal(int64_t port) {
  for (int64_t p : AppPorts()) {
    if (p == port && p != kACMEChallengePort) {
      return fmt::format(
          "Port {} ist reserviert (Weboberfläche dieses Systems) — bitte einen anderen Port "
          "wählen.",
          port);
    }
  }
  return {};
}

Status CheckStoredHost(const store::ProxyHost& h) {
  return CheckStoredHostWith(h);
}

Status CheckStoredHosts(const std::vector<store::ProxyHost>& hosts) {
  for (const auto& h : hosts) DODIVE_TRY(CheckStoredHostWith(h));
  return Ok();
}

Status ValidateProxyHost(const store::ProxyHost& h, const std::vector<store::ProxyBackend>& bes) {
  return ValidateProxyHost(h, bes, paths::Get().haproxy_certs_dir);
}

namespace {

// The form's whole rule, with the servers that are the interface itself already known.
// With `own_ports`, a listen port of the interface's listeners is refused as well (a save puts
// the host there); a stored row is not (ValidateProxyHosts): which ports those are depends on
// how the service is started, and such a host is kept and left out of the render instead.
Status ValidateProxyHostWith(const store::ProxyHost& h, const std::vector<store::ProxyBackend>& bes,
                             const std::string& cert_dir, const OwnListenerView& own,
                             bool own_ports) {
  using textfmt::Quote;
  DODIVE_TRY(CheckListener(h));
  DODIVE_TRY(CheckListenPort(h.ListenPort));
  if (own_ports) {
    if (auto refusal = OwnListenerRefusal(h.ListenPort); !refusal.empty()) return Err(refusal);
  }
  DODIVE_TRY(CheckBalance(h));
  if (h.CacheImmutable && !h.CacheEnabled) {
    return Err(
        "„Immutable-Assets\" benötigt den aktiven Asset-Cache — bitte zuerst „Statischer "
        "Asset-Cache\" aktivieren (oder Immutable deaktivieren)");
  }
  // The redirect leads to https on the host's own port: without TLS termination nothing
  // answers there in TLS, and every request would be sent round in circles.
  if (h.Mode == "http" && h.ForceHTTPS && !h.TLSTermination) {
    return Err(
        "„HTTP erzwingen“ leitet auf HTTPS um und braucht deshalb TLS-Terminierung — ohne TLS "
        "gibt es auf diesem Port kein HTTPS, und der Host wäre nicht erreichbar. Bitte „HTTP "
        "erzwingen“ ausschalten oder TLS-Terminierung aktivieren.");
  }
  if (h.DeviceCertAccess) {
    if (h.Mode != "http") {
      return Err(
          "Zugang per Gerätezertifikat gibt es nur im HTTP-Modus — im TCP-Modus terminiert "
          "HAProxy kein TLS und sieht deshalb nie ein Client-Zertifikat");
    }
    if (!h.TLSTermination) {
      return Err(
          "Zugang per Gerätezertifikat benötigt aktive TLS-Terminierung — der Nachweis findet im "
          "TLS-Handshake statt, den sonst niemand hier führt");
    }
    if (h.Hostnames.empty()) {
      return Err(
          "Zugang per Gerätezertifikat benötigt mindestens einen Hostnamen — die Weiche vor dem "
          "Handshake entscheidet anhand der SNI, und ein Host ohne Hostnamen ist dort nicht "
          "unterscheidbar");
    }
    for (const auto& c : h.AllowedCIDRs) {
      std::string_view t = textfmt::TrimSpace(c);
      if (t == "0.0.0.0/0" || t == "::/0") {
        return Errf(
            "Zugang per Gerätezertifikat zusammen mit der Freigabe {} ergibt keinen Sinn — damit "
            "ist jede Quelle erlaubt und nach einem Zertifikat wird nie gefragt",
            Quote(t));
      }
    }
  }
  DODIVE_TRY(CheckLimits(h));
  if (h.Mode == "tcp" && h.BalanceAlgorithm == "uri") {
    return Err(
        "Balance-Algorithmus „uri\" funktioniert nur im HTTP-Modus (im TCP-Modus fällt HAProxy "
        "still auf round-robin zurück)");
  }
  DODIVE_TRY(CheckHealthCheck(h));
  DODIVE_TRY(ValidateCustomConfig(h.CustomConfig));
  DODIVE_TRY(CheckHostnames(h));
  DODIVE_TRY(CheckAllowedCIDRs(h));
  DODIVE_TRY(CheckCertificateName(h));
  // The form offers the bundle files of the certificate folder (and shows any other reference
  // as the file of its name there): a path elsewhere is none of them.
  if (!h.CertificatePath.empty()) {
    if (auto file = pki::Manager(cert_dir).StoredFile(h.CertificatePath); !file) {
      return Errf(
          "Zertifikat {} ist keine Zertifikatsdatei im Zertifikatsordner {} — bitte ein "
          "Zertifikat aus der Liste wählen",
          Quote(h.CertificatePath), cert_dir);
    }
  }
  if (h.TLSTermination && h.Hostnames.empty() && h.CertificatePath.empty()) {
    return Err("TLS-Terminierung aktiviert, aber weder Hostname noch Zertifikat angegeben");
  }
  if (bes.empty()) return Err("Mindestens ein Backend-Server ist erforderlich");
  DODIVE_TRY(CheckServers(bes));
  DODIVE_TRY(CheckCABundle(bes));
  DODIVE_TRY(CheckNotOwnListener(h, bes, own));
  return Ok();
}

}  // namespace

Status ValidateProxyHost(const store::ProxyHost& h, const std::vector<store::ProxyBackend>& bes,
                         const std::string& cert_dir) {
  OwnListenerView own(OwnListenerView::Names::kLookUp);
  own.Add(h, bes);
  own.Resolve();
  return ValidateProxyHostWith(h, bes, cert_dir, own, true);
}

Status ValidateProxyHosts(const std::vector<store::ProxyHost>& hosts, const std::string& cert_dir) {
  // A restored row is not judged by what its names answer today: one such host would refuse
  // the whole backup (the render does not judge them either).
  OwnListenerView own(OwnListenerView::Names::kLeave);
  for (const auto& h : hosts) own.Add(h, h.Backends);
  for (const auto& h : hosts) {
    if (auto st = ValidateProxyHostWith(h, h.Backends, cert_dir, own, false); !st) {
      return Errf("Proxy-Host {} (ID {}): {}", textfmt::Quote(h.Name), h.ID, st.error().message);
    }
  }
  return Ok();
}

std::vector<std::string> ProxyHostRefusals(const std::vector<store::ProxyHost>& hosts,
                                           const std::string& cert_dir) {
  OwnListenerView own(OwnListenerView::Names::kLeave);
  for (const auto& h : hosts) own.Add(h, h.Backends);
  std::vector<std::string> out;
  for (const auto& h : hosts) {
    Status st = ValidateProxyHostWith(h, h.Backends, cert_dir, own, false);
    out.push_back(st ? std::string()
                     : fmt::format("Proxy-Host {} (ID {}): {}", textfmt::Quote(h.Name), h.ID,
                                   st.error().message));
  }
  return out;
}

bool IsOwnWebListener(std::string_view address, int64_t port) {
  store::ProxyHost h;
  store::ProxyBackend b;
  b.Address = std::string(address);
  b.Port = port;
  OwnListenerView own(OwnListenerView::Names::kLookUp);
  own.Add(h, {b});
  own.Resolve();
  return own.Contains(address, port);
}

}  // namespace dodive::haproxy
