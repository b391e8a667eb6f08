// The network tools: ping, traceroute and whois streamed line by line as server-sent events,
// DNS lookup, TCP port check, TLS inspection and HTTP probe as JSON. The probes that open
// connections themselves go through the tools' dial guard.
#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <set>

#include "api/middleware.h"
#include "api/pages.h"
#include "api/system/system.h"
#include "exec/exec.h"
#include "netsec/netsec.h"
#include "pki/ipnet.h"
#include "textfmt/textfmt.h"

extern char** environ;

namespace dodive::api {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

std::optional<int> wholeNumber(std::string_view v, int lo, int hi) {
  int n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < lo || n > hi)
    return std::nullopt;
  return n;
}

// ---- streaming commands ----

void sseHeaders(Response& w) {
  w.headers.Set("Content-Type", "text/event-stream");
  w.headers.Set("Cache-Control", "no-cache");
  w.headers.Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
}

// Runs argv with standard output and error into one pipe, in a process group of its own, and
// sends every line; closing the event source kills the whole group at once.
void streamCommand(const std::vector<std::string>& argv, StreamWriter& out,
                   const std::string& startErrPrefix,
                   std::string (*rewrite)(std::string) = nullptr) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    writeSSELine(out, std::string("Error: ") + std::strerror(errno));
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&at, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&at, &none);
  std::vector<char*> args;
  std::string path = exec::Resolve(argv[0]);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = path.find('/') != std::string::npos
               ? posix_spawn(&pid, path.c_str(), &fa, &at, args.data(), environ)
               : posix_spawnp(&pid, path.c_str(), &fa, &at, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    writeSSELine(out, startErrPrefix + "fork/exec " + path + ": " + std::strerror(rc));
    return;
  }
  auto group = std::make_shared<std::atomic<pid_t>>(pid);
  out.OnClose([group] {
    if (pid_t p = group->exchange(0); p > 0) ::kill(-p, SIGKILL);
  });
  std::string buf;
  char chunk[4096];
  bool writing = true;
  constexpr size_t kMaxLine = 64 * 1024;
  while (writing) {
    ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while (writing && (nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      buf.erase(0, nl + 1);
      writing = writeSSELine(out, rewrite ? rewrite(std::move(line)) : line);
    }
    if (writing && buf.size() > kMaxLine) {
      writing = writeSSELine(out, buf.substr(0, kMaxLine));
      buf.erase(0, kMaxLine);
    }
  }
  if (writing && !buf.empty()) writing = writeSSELine(out, buf);
  if (!writing) {
    if (pid_t p = group->exchange(0); p > 0) ::kill(-p, SIGKILL);
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  group->store(0);
}

void streamTool(Response& w, std::function<void(StreamWriter&)> body) {
  sseHeaders(w);
  w.stream = [body = std::move(body)](StreamWriter& out) {
    body(out);
    writeSSEDone(out);
  };
}

// ---- DNS through c-ares ----

struct AresRun {
  ares_channel ch = nullptr;
  bool ok = false;
  std::string err;
  AresRun() {
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
    int st = ares_init(&ch);
    if (st != ARES_SUCCESS) {
      err = ares_strerror(st);
      ch = nullptr;
    } else {
      ok = true;
    }
  }
  ~AresRun() {
    if (ch) ares_destroy(ch);
  }
  void wait(std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      fd_set r, wr;
      FD_ZERO(&r);
      FD_ZERO(&wr);
      int n = ares_fds(ch, &r, &wr);
      if (n == 0) break;
      if (Clock::now() >= deadline) {
        ares_cancel(ch);
        break;
      }
      timeval maxtv{1, 0}, tv{};
      timeval* tvp = ares_timeout(ch, &maxtv, &tv);
      ::select(n, &r, &wr, nullptr, tvp);
      ares_process(ch, &r, &wr);
    }
  }
};

struct DNSAnswer {
  std::vector<std::string> records;
  std::string error;
};

std::string aresErr(std::string_view host, int status) {
  std::string why;
  switch (status) {
    case ARES_ENOTFOUND:
      why = "Name nicht gefunden";
      break;
    case ARES_ENODATA:
      why = "keine Einträge dieses Typs";
      break;
    case ARES_ETIMEOUT:
      why = "Zeitüberschreitung, der Namensserver antwortet nicht";
      break;
    case ARES_ESERVFAIL:
      why = "Namensserver meldet einen Fehler";
      break;
    case ARES_EREFUSED:
      why = "Namensserver verweigert die Anfrage";
      break;
    case ARES_ECONNREFUSED:
      why = "Namensserver nicht erreichbar";
      break;
    default:
      why = ares_strerror(status);
  }
  return "DNS-Abfrage für " + std::string(host) + " fehlgeschlagen: " + why;
}

DNSAnswer lookupAddrs(const std::string& host, bool v4, bool cname) {
  DNSAnswer a;
  AresRun run;
  if (!run.ok) return {{}, run.err};
  struct Ctx {
    DNSAnswer* a;
    const std::string* host;
    bool v4, cname;
  } ctx{&a, &host, v4, cname};
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  ares_getaddrinfo(
      run.ch, host.c_str(), nullptr, &hints,
      [](void* arg, int status, int, ares_addrinfo* res) {
        auto* c = static_cast<Ctx*>(arg);
        if (status != ARES_SUCCESS) {
          c->a->error = aresErr(*c->host, status);
          return;
        }
        if (c->cname) {
          std::string canon = *c->host;
          for (auto* n = res->cnames; n; n = n->next)
            if (n->name) canon = n->name;
          if (!canon.empty() && canon.back() != '.') canon += '.';
          c->a->records.push_back(canon);
        } else {
          for (auto* n = res->nodes; n; n = n->ai_next) {
            char buf[INET6_ADDRSTRLEN] = "";
            bool isV4 = n->ai_family == AF_INET;
            if (isV4) {
              inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr, buf,
                        sizeof buf);
            } else {
              auto* a6 = &reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr;
              if (IN6_IS_ADDR_V4MAPPED(a6)) {
                isV4 = true;
                inet_ntop(AF_INET, a6->s6_addr + 12, buf, sizeof buf);
              } else {
                inet_ntop(AF_INET6, a6, buf, sizeof buf);
              }
            }
            if (isV4 == c->v4) c->a->records.push_back(buf);
          }
        }
        ares_freeaddrinfo(res);
      },
      &ctx);
  run.wait(std::chrono::seconds(15));
  return a;
}

DNSAnswer lookupRecords(const std::string& host, int type) {
  DNSAnswer a;
  AresRun run;
  if (!run.ok) return {{}, run.err};
  struct Ctx {
    DNSAnswer* a;
    const std::string* host;
    int type;
  } ctx{&a, &host, type};
  ares_search(
      run.ch, host.c_str(), ns_c_in, type,
      [](void* arg, int status, int, unsigned char* buf, int len) {
        auto* c = static_cast<Ctx*>(arg);
        if (status != ARES_SUCCESS) {
          c->a->error = aresErr(*c->host, status);
          return;
        }
        if (c->type == ns_t_mx) {
          ares_mx_reply* mx = nullptr;
          if (int st = ares_parse_mx_reply(buf, len, &mx); st != ARES_SUCCESS) {
            c->a->error = aresErr(*c->host, st);
            return;
          }
          for (auto* m = mx; m; m = m->next)
            c->a->records.push_back(std::to_string(m->priority) + " " + m->host + ".");
          ares_free_data(mx);
        } else if (c->type == ns_t_ns) {
          hostent* he = nullptr;
          if (int st = ares_parse_ns_reply(buf, len, &he); st != ARES_SUCCESS) {
            c->a->error = aresErr(*c->host, st);
            return;
          }
          for (char** p = he->h_aliases; p && *p; ++p)
            c->a->records.push_back(std::string(*p) + ".");
          ares_free_hostent(he);
        } else if (c->type == ns_t_txt) {
          ares_txt_ext* txt = nullptr;
          if (int st = ares_parse_txt_reply_ext(buf, len, &txt); st != ARES_SUCCESS) {
            c->a->error = aresErr(*c->host, st);
            return;
          }
          for (auto* t = txt; t; t = t->next) {
            std::string piece(reinterpret_cast<const char*>(t->txt), t->length);
            if (t->record_start || c->a->records.empty())
              c->a->records.push_back(piece);
            else
              c->a->records.back() += piece;
          }
          ares_free_data(txt);
        }
      },
      &ctx);
  run.wait(std::chrono::seconds(15));
  return a;
}

DNSAnswer lookupPTR(const std::string& host) {
  DNSAnswer a;
  in_addr v4{};
  in6_addr v6{};
  int family = 0;
  const void* addr = nullptr;
  int alen = 0;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    family = AF_INET, addr = &v4, alen = sizeof v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    family = AF_INET6, addr = &v6, alen = sizeof v6;
  } else {
    return {{}, "DNS-Abfrage für " + host + " fehlgeschlagen: keine IP-Adresse"};
  }
  AresRun run;
  if (!run.ok) return {{}, run.err};
  struct Ctx {
    DNSAnswer* a;
    const std::string* host;
  } ctx{&a, &host};
  ares_gethostbyaddr(
      run.ch, addr, alen, family,
      [](void* arg, int status, int, hostent* he) {
        auto* c = static_cast<Ctx*>(arg);
        if (status != ARES_SUCCESS) {
          c->a->error = aresErr(*c->host, status);
          return;
        }
        // c-ares lists every PTR name among the aliases, the first one again beside h_name.
        auto add = [&](const char* name) {
          std::string n = std::string(name) + ".";
          if (std::find(c->a->records.begin(), c->a->records.end(), n) == c->a->records.end())
            c->a->records.push_back(n);
        };
        if (he->h_name) add(he->h_name);
        for (char** p = he->h_aliases; p && *p; ++p) add(*p);
      },
      &ctx);
  run.wait(std::chrono::seconds(15));
  return a;
}

// ---- dialing through the guard ----

struct Dialed {
  int fd = -1;
  std::string error;
  std::string addr;  // the address connected to
};

Dialed dialGuarded(const std::string& host, int port, std::chrono::milliseconds limit) {
  Dialed d;
  std::string hp = dialAddress(host, std::to_string(port));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res); rc != 0) {
    d.error = netsec::LookupFailed(hp, host, rc);
    return d;
  }
  auto deadline = Clock::now() + limit;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (ai->ai_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
    else
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf,
                sizeof buf);
    std::string target = dialAddress(buf, std::to_string(port));
    if (auto g = netsec::ControlProbe(target); !g) {
      d.error = g.error().message;
      continue;
    }
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      d.error = netsec::ConnectFailed(target, errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    std::string err;
    if (rc != 0 && errno != EINPROGRESS) {
      err = netsec::ConnectFailed(target, errno);
    } else if (rc != 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd, POLLOUT, 0};
      int n = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (n == 0) {
        err = netsec::ConnectTimedOut(target);
      } else {
        int e = 0;
        socklen_t l = sizeof e;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &l);
        if (e) err = netsec::ConnectFailed(target, e);
      }
    }
    if (err.empty()) {
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      d.fd = fd;
      d.addr = target;
      d.error.clear();
      break;
    }
    ::close(fd);
    d.error = err;
  }
  ::freeaddrinfo(res);
  return d;
}

// ---- TLS ----

std::string nameEntry(X509_NAME* n) {
  if (!n) return "";
  int i = X509_NAME_get_index_by_NID(n, NID_commonName, -1);
  if (i < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, i));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, s);
  if (len < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

std::optional<std::chrono::system_clock::time_point> asn1Time(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string dayMonth(std::optional<std::chrono::system_clock::time_point> t) {
  if (!t) return "";
  time_t tt = std::chrono::system_clock::to_time_t(*t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%d.%m.%Y %H:%M", &tm);
  return buf;
}

json certInfo(X509* c) {
  std::string subject = nameEntry(X509_get_subject_name(c));
  std::string issuer = nameEntry(X509_get_issuer_name(c));
  json sans = nullptr;
  std::vector<std::string> dns, ips;
  if (auto* names = static_cast<GENERAL_NAMES*>(
          X509_get_ext_d2i(c, NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
      if (g->type == GEN_DNS) {
        dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                         ASN1_STRING_length(g->d.dNSName));
      } else if (g->type == GEN_IPADD) {
        char buf[INET6_ADDRSTRLEN] = "";
        int len = ASN1_STRING_length(g->d.iPAddress);
        const unsigned char* p = ASN1_STRING_get0_data(g->d.iPAddress);
        if (len == 4)
          inet_ntop(AF_INET, p, buf, sizeof buf);
        else if (len == 16)
          inet_ntop(AF_INET6, p, buf, sizeof buf);
        if (buf[0]) ips.emplace_back(buf);
      }
    }
    GENERAL_NAMES_free(names);
  }
  if (!dns.empty() || !ips.empty()) {
    sans = json::array();
    for (auto& d : dns) sans.push_back(d);
    for (auto& i : ips) sans.push_back(i);
  }
  auto nb = asn1Time(X509_get0_notBefore(c));
  auto na = asn1Time(X509_get0_notAfter(c));
  auto now = std::chrono::system_clock::now();
  int64_t days = na ? std::chrono::duration_cast<std::chrono::hours>(*na - now).count() / 24 : 0;
  return {{"subject", subject},
          {"issuer", issuer},
          {"sans", sans},
          {"not_before", dayMonth(nb)},
          {"not_after", dayMonth(na)},
          {"days_left", days},
          {"expired", na && now > *na},
          {"self_signed", issuer == subject}};
}

// ---- HTTP probe ----

struct Hop {
  std::string headerLines;
  std::string body;
  size_t cap = 0;
};

size_t onHeader(char* p, size_t sz, size_t n, void* u) {
  static_cast<Hop*>(u)->headerLines.append(p, sz * n);
  return sz * n;
}
size_t onBody(char* p, size_t sz, size_t n, void* u) {
  auto* h = static_cast<Hop*>(u);
  size_t room = h->cap > h->body.size() ? h->cap - h->body.size() : 0;
  h->body.append(p, std::min(room, sz * n));
  return sz * n;
}

}  // namespace

std::string safeHost(std::string_view v) {
  std::string h(textfmt::TrimSpace(v));
  if (h.empty() || h[0] == '-') return "";
  for (unsigned char c : h) {
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' ||
          c == ']') ||
        c >= 0x80)
      return "";
  }
  // One pair of enclosing brackets goes ("[::1]"), so the dial address brackets it once.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty() || h[0] == '-') return "";
  return h;
}

std::string safeURL(std::string_view v) {
  std::string u(textfmt::TrimSpace(v));
  if (u.starts_with("http://") || u.starts_with("https://")) return u;
  return "";
}

std::string dialAddress(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos)
    return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

std::string fmtSize(int64_t n) {
  char buf[32];
  if (n < 1024)
    snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
  else if (n < 1048576)
    snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(n) / 1024);
  else
    snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1048576);
  return buf;
}

std::string tlsVersionName(int v) {
  switch (v) {
    case 0x0301:
      return "TLS 1.0";
    case 0x0302:
      return "TLS 1.1";
    case 0x0303:
      return "TLS 1.2";
    case 0x0304:
      return "TLS 1.3";
  }
  char buf[16];
  snprintf(buf, sizeof buf, "0x%04x", v & 0xffff);
  return buf;
}

bool writeSSELine(StreamWriter& out, std::string_view line) {
  std::string t;
  t.reserve(line.size() + 8);
  for (char c : line) {
    if (c == '\n')
      t += "↵";
    else
      t += c;
  }
  return out.Write("data: " + t + "\n\n");
}

bool writeSSEDone(StreamWriter& out) {
  return out.Write("data: __DONE__\n\n");
}

void handleToolsPage(Server& s, Request& r, Response& w) {
  json data = {{"NavPage", "tools"}, {"Title", "Network Tools – " + s.appName}};
  if (auto me = userFromCtx(r)) data["User"] = UserData(*me);
  render(s, r, w, "tools.html", std::move(data));
}

void handleToolsPing(Server&, Request& r, Response& w) {
  if (denyViewer(w, r)) return;
  std::string host = safeHost(r.Query().Get("host"));
  if (host.empty()) return w.Error(400, "invalid host");
  int count = wholeNumber(r.Query().Get("count"), 1, 20).value_or(4);
  streamTool(w, [host, count](StreamWriter& out) {
    streamCommand({"ping", "-c", std::to_string(count), "-W", "2", host}, out,
                  "Error starting ping: ");
  });
}

void handleToolsTraceroute(Server&, Request& r, Response& w) {
  if (denyViewer(w, r)) return;
  std::string host = safeHost(r.Query().Get("host"));
  if (host.empty()) return w.Error(400, "invalid host");
  streamTool(w, [host](StreamWriter& out) {
    if (exec::LookPath("traceroute"))
      streamCommand({"traceroute", "-m", "20", "-w", "2", host}, out, "Error: ");
    else if (exec::LookPath("tracepath"))
      streamCommand({"tracepath", "-m", "20", host}, out, "Error: ");
    else
      writeSSELine(out, "Error: neither traceroute nor tracepath found");
  });
}

// The whois client's own failures to reach its server, said in German as an error line (the
// page shows lines starting with "Error:" or "Fehler:" as errors); the registry's answer
// passes as printed.
static std::string whoisLine(std::string line) {
  std::string_view l = line;
  if (l.starts_with("getaddrinfo(")) {
    auto close = l.find("): ");
    if (close != std::string_view::npos)
      return "Fehler: Whois-Server " + std::string(l.substr(12, close - 12)) +
             " lässt sich nicht auflösen (" + std::string(l.substr(close + 3)) + ")";
  }
  if (l.starts_with("connect: "))
    return "Fehler: Whois-Server nicht erreichbar (" + std::string(l.substr(9)) + ")";
  if (l == "Timeout." || l == "Timeout")
    return "Fehler: Whois-Server antwortet nicht (Zeitüberschreitung)";
  return line;
}

void handleToolsWhois(Server&, Request& r, Response& w) {
  if (denyViewer(w, r)) return;
  std::string host = safeHost(r.Query().Get("host"));
  if (host.empty()) return w.Error(400, "invalid host");
  streamTool(w, [host](StreamWriter& out) {
    if (!exec::LookPath("whois"))
      writeSSELine(out, "Error: whois not installed");
    else
      streamCommand({"whois", host}, out, "Error: ", whoisLine);
  });
}

void handleToolsDNS(Server&, Request& r, Response& w) {
  if (denyViewer(w, r)) return;
  std::string host = safeHost(r.Query().Get("host"));
  if (host.empty()) return jsonErr(w, "invalid host");
  std::string type = textfmt::AsciiUpper(textfmt::TrimSpace(r.Query().Get("type")));
  if (type.empty()) type = "A";
  for (unsigned char c : type)
    if (!std::isalnum(c) || c >= 0x80) return jsonErr(w, "invalid record type");
  auto t0 = Clock::now();
  DNSAnswer a;
  if (type == "A" || type == "AAAA")
    a = lookupAddrs(host, type == "A", false);
  else if (type == "CNAME")
    a = lookupAddrs(host, true, true);
  else if (type == "MX")
    a = lookupRecords(host, ns_t_mx);
  else if (type == "NS")
    a = lookupRecords(host, ns_t_ns);
  else if (type == "TXT")
    a = lookupRecords(host, ns_t_txt);
  else if (type == "PTR")
    a = lookupPTR(host);
  else {
    auto res = runCmd({"dig", "+short", type, host}, std::chrono::seconds(15));
    if (res.err) a.error = *res.err;
    size_t b = 0;
    while (b <= res.output.size()) {
      size_t e = res.output.find('\n', b);
      if (e == std::string::npos) e = res.output.size();
      std::string line(textfmt::TrimSpace(std::string_view(res.output).substr(b, e - b)));
      if (!line.empty()) a.records.push_back(line);
      b = e + 1;
    }
  }
  json out = {{"type", type}, {"host", host}, {"records", nullptr}, {"ms", msSince(t0)}};
  if (!a.records.empty()) out["records"] = a.records;
  if (!a.error.empty()) out["error"] = a.error;
  writeJSON(w, out);
}

void handleToolsPortCheck(Server&, Request& r, Response& w) {
  if (denyViewer(w, r)) return;
  std::string host = safeHost(r.Query().Get("host"));
  if (host.empty()) return jsonErr(w, "invalid host");
  auto port = wholeNumber(r.Query().Get("port"), 1, 65535);
  if (!port) return jsonErr(w, "invalid port (1–65535)");
  auto t0 = Clock::now();
  Dialed d = dialGuarded(host, *port, std::chrono::seconds(5));
  json out = {
      {"host", host}, {"port", *port}, {"proto", "tcp"}, {"open", d.fd >= 0}, {"ms", msSince(t0)}};
  if (d.fd >= 0)
    ::close(d.fd);
  else
    out["error"] = d.error;
  writeJSON(w, out);
}

void handleToolsSSL(Server&, Request& r, Response& w) {
  if (denyViewer(w, r)) return;
  std::string host = safeHost(r.Query().Get("host"));
  if (host.empty()) return jsonErr(w, "invalid host");
  int port = wholeNumber(r.Query().Get("port"), 1, 65535).value_or(443);
  json out = {{"host", host},      {"port", std::to_string(port)},
              {"ms", 0},           {"certs", nullptr},
              {"tls_version", ""}, {"cipher", ""}};
  auto t0 = Clock::now();
  Dialed d = dialGuarded(host, port, std::chrono::seconds(8));
  if (d.fd < 0) {
    out["ms"] = msSince(t0);
    out["error"] = d.error;
    return writeJSON(w, out);
  }
  timeval tv{8, 0};
  ::setsockopt(d.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(d.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, d.fd);
  if (!pki::IsIP(host)) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (SSL_connect(ssl) != 1) {
    unsigned long e = ERR_get_error();
    // OpenSSL's reason ("wrong version number") stays as the detail for the specialist.
    const char* why = e ? ERR_reason_error_string(e) : nullptr;
    out["error"] = "TLS-Handshake mit " + d.addr + " fehlgeschlagen" +
                   (why ? std::string(" (") + why + ")" : std::string(": keine TLS-Antwort"));
  } else {
    out["tls_version"] = tlsVersionName(SSL_version(ssl));
    if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl))
      out["cipher"] = SSL_CIPHER_standard_name(c) ? SSL_CIPHER_standard_name(c) : "";
    json certs = json::array();
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl))
      for (int i = 0; i < sk_X509_num(chain); ++i)
        certs.push_back(certInfo(sk_X509_value(chain, i)));
    if (!certs.empty()) out["certs"] = certs;
    SSL_shutdown(ssl);
  }
  out["ms"] = msSince(t0);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(d.fd);
  ERR_clear_error();
  writeJSON(w, out);
}

void handleToolsHTTP(Server&, Request& r, Response& w) {
  if (denyViewer(w, r)) return;
  std::string url = safeURL(r.Query().Get("url"));
  if (url.empty()) return jsonErr(w, "invalid URL (must start with http:// or https://)");
  // The answer before the first request; a failure answers it with its time and "error".
  const json blank = {{"url", url},
                      {"final_url", ""},
                      {"status", 0},
                      {"status_text", ""},
                      {"ms", 0},
                      {"ttfb_ms", 0},
                      {"tls_ms", 0},
                      {"dns_ms", 0},
                      {"conn_ms", 0},
                      {"content_type", ""},
                      {"size", ""},
                      {"server", ""},
                      {"headers", json::object()},
                      {"redirects", nullptr}};
  json out = blank;
  auto t0 = Clock::now();
  auto deadline = t0 + std::chrono::seconds(15);
  std::string current = url;
  json hops = json::array();
  int64_t dnsMs = 0, connMs = 0, tlsMs = 0, ttfbMs = 0;
  auto fail = [&](const std::string& e) {
    json f = blank;
    f["ms"] = msSince(t0);
    f["error"] = e;
    writeJSON(w, f);
  };
  for (int requests = 1;; ++requests) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return fail("Abruf von " + current +
                  " nicht möglich: Zeitüberschreitung (keine Antwort in 15 Sekunden)");
    CURL* c = curl_easy_init();
    Hop hop;
    hop.cap = 1048576;
    curl_easy_setopt(c, CURLOPT_URL, current.c_str());
    curl_easy_setopt(c, CURLOPT_USERAGENT, "DODI-VE/1.0 network-tool");
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
    auto hopStart = Clock::now();
    const netsec::GuardedTransfer t = netsec::PerformGuardedProbe(c);
    if (t.code != CURLE_OK) {
      std::string e = netsec::TransferFailed(c, t);
      curl_easy_cleanup(c);
      return fail("Abruf von " + current + " nicht möglich: " + e);
    }
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    curl_off_t nl = 0, co = 0, ap = 0, st = 0;
    curl_easy_getinfo(c, CURLINFO_NAMELOOKUP_TIME_T, &nl);
    curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &co);
    curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &ap);
    curl_easy_getinfo(c, CURLINFO_STARTTRANSFER_TIME_T, &st);
    long reused = 0;
    // A reused or address-only connection shows no phase of its own.
    if (co > 0) {
      if (nl > 1000) dnsMs = nl / 1000;
      connMs = (co - nl) / 1000;
      if (ap > 0) tlsMs = (ap - co) / 1000;
    }
    (void)reused;
    auto startMs = std::chrono::duration_cast<std::chrono::milliseconds>(hopStart - t0).count();
    if (st > 0) ttfbMs = startMs + st / 1000;
    char* loc = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &loc);
    std::string next = loc ? loc : "";
    curl_easy_cleanup(c);
    if (code >= 300 && code < 400 && !next.empty()) {
      hops.push_back({{"url", current}, {"status", code}});
      if (requests >= 10)
        return fail("Abruf von " + next + " abgebrochen: zu viele Weiterleitungen (mehr als 9)");
      current = next;
      continue;
    }
    // The final answer.
    out["final_url"] = current;
    out["status"] = code;
    std::string statusText = std::to_string(code);
    json headers = json::object();
    static const std::set<std::string> keep = {"server",
                                               "content-type",
                                               "x-powered-by",
                                               "x-frame-options",
                                               "strict-transport-security",
                                               "content-security-policy",
                                               "x-content-type-options",
                                               "cache-control",
                                               "via",
                                               "cf-ray",
                                               "x-cache"};
    size_t b = 0;
    const std::string& hl = hop.headerLines;
    while (b < hl.size()) {
      size_t e = hl.find('\n', b);
      if (e == std::string::npos) e = hl.size();
      std::string line(textfmt::TrimSpace(std::string_view(hl).substr(b, e - b)));
      b = e + 1;
      if (line.starts_with("HTTP/")) {
        auto sp = line.find(' ');
        statusText = sp == std::string::npos ? line : line.substr(sp + 1);
        headers = json::object();  // a 100-continue or proxy answer came first
        continue;
      }
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = textfmt::AsciiLower(std::string_view(line).substr(0, colon));
      std::string value(textfmt::TrimSpace(std::string_view(line).substr(colon + 1)));
      if (keep.contains(name) && !value.empty() && !headers.contains(name)) headers[name] = value;
    }
    if (statusText.find(' ') == std::string::npos)
      statusText += " " + std::string(StatusText(code));
    out["status_text"] = statusText;
    out["headers"] = headers;
    out["content_type"] = headers.value("content-type", "");
    out["server"] = headers.value("server", "");
    out["size"] = fmtSize(static_cast<int64_t>(hop.body.size()));
    break;
  }
  out["ms"] = msSince(t0);
  out["ttfb_ms"] = ttfbMs;
  out["dns_ms"] = dnsMs;
  out["conn_ms"] = connMs;
  out["tls_ms"] = tlsMs;
  if (!hops.empty()) out["redirects"] = hops;
  writeJSON(w, out);
}

}  // namespace dodive::api
