#include "acme/dns.h"

#include <ares.h>
#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "paths/paths.h"
#include "textfmt/textfmt.h"

namespace dodive::acme {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// One c-ares channel, driven by poll until its queries are done, the deadline passes or the
// stop token fires (then the queries are cancelled and end with ARES_ECANCELLED).
class Channel {
 public:
  // `server`: "ip:port" to ask only that server; empty for the host's own configuration.
  Channel(const std::string& server, int attempt_ms, int tries) {
    initLibrary();
    ares_options opts{};
    int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS;
    opts.timeout = attempt_ms;
    opts.tries = tries;
    std::string resolv = paths::Get().resolv_conf;
    std::string lookups = server.empty() ? "fb" : "b";
    opts.lookups = lookups.data();
    if (server.empty()) {
      // The host's resolver configuration (a missing file means the name server on loopback).
      mask |= ARES_OPT_RESOLVCONF;
      opts.resolvconf_path = resolv.data();
    } else {
      mask |= ARES_OPT_FLAGS;
      opts.flags = ARES_FLAG_NOSEARCH;
    }
    ok_ = ares_init_options(&ch_, &opts, mask) == ARES_SUCCESS;
    if (ok_ && !server.empty())
      ok_ = ares_set_servers_ports_csv(ch_, server.c_str()) == ARES_SUCCESS;
  }
  ~Channel() {
    if (ch_) ares_destroy(ch_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool ok() const { return ok_; }
  ares_channel get() { return ch_; }

  void Run(Deadline deadline, const std::stop_token& stop) {
    for (;;) {
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      int bits = ares_getsock(ch_, socks, ARES_GETSOCK_MAXNUM);
      std::vector<pollfd> fds;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short ev = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
        if (ev) fds.push_back({socks[i], ev, 0});
      }
      if (fds.empty()) return;  // nothing left to wait for
      auto now = Clock::now();
      if (now >= deadline || stop.stop_requested()) {
        ares_cancel(ch_);
        return;
      }
      timeval cap{0, 100000};  // wake up at least every 100 ms to see the stop token
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
      if (left < 100ms) cap = {0, static_cast<suseconds_t>(left.count())};
      timeval tv{};
      timeval* t = ares_timeout(ch_, &cap, &tv);
      int ms = static_cast<int>(t->tv_sec * 1000 + t->tv_usec / 1000);
      int n = ::poll(fds.data(), fds.size(), ms);
      if (n <= 0) {
        ares_process_fd(ch_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
        continue;
      }
      for (const auto& p : fds) {
        ares_socket_t rd = (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD;
        ares_socket_t wr = (p.revents & (POLLOUT | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD;
        if (rd != ARES_SOCKET_BAD || wr != ARES_SOCKET_BAD) ares_process_fd(ch_, rd, wr);
      }
    }
  }

 private:
  ares_channel ch_ = nullptr;
  bool ok_ = false;
};

struct AddrResult {
  int status = ARES_ECANCELLED;
  bool done = false;
  std::vector<std::string> addrs;
};

void onAddrInfo(void* arg, int status, int, ares_addrinfo* res) {
  auto* out = static_cast<AddrResult*>(arg);
  out->status = status;
  out->done = true;
  if (status == ARES_SUCCESS && res) {
    for (ares_addrinfo_node* n = res->nodes; n; n = n->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      if (n->ai_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr, buf, sizeof buf);
      } else if (n->ai_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr, buf,
                  sizeof buf);
      } else {
        continue;
      }
      // c-ares lists an address once per socket type; keep the first.
      if (std::find(out->addrs.begin(), out->addrs.end(), buf) == out->addrs.end()) {
        out->addrs.emplace_back(buf);
      }
    }
  }
  if (res) ares_freeaddrinfo(res);
}

AddrResult resolve(const std::string& server, std::string_view name, int attempt_ms, int tries,
                   std::chrono::milliseconds total, const std::stop_token& stop) {
  AddrResult out;
  Channel ch(server, attempt_ms, tries);
  if (!ch.ok()) {
    out.status = ARES_EBADFAMILY;  // any non-"not found" failure
    return out;
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = ARES_AI_NOSORT;
  std::string host(name);
  ares_getaddrinfo(ch.get(), host.c_str(), nullptr, &hints, onAddrInfo, &out);
  ch.Run(Clock::now() + total, stop);
  return out;
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

namespace {
std::mutex g_resolvers_mu;
std::vector<PublicResolver> g_resolvers;
}  // namespace

std::vector<PublicResolver> PublicResolvers() {
  std::lock_guard lk(g_resolvers_mu);
  if (!g_resolvers.empty()) return g_resolvers;
  return {{"Cloudflare", "1.1.1.1:53"}, {"Google", "8.8.8.8:53"}, {"Quad9", "9.9.9.9:53"}};
}

void SetPublicResolvers(std::vector<PublicResolver> list) {
  std::lock_guard lk(g_resolvers_mu);
  g_resolvers = std::move(list);
}

void to_json(nlohmann::json& j, const DNSFinding& f) {
  j = {{"domain", f.Domain},
       {"ok", f.OK},
       {"problem", f.Problem},
       {"public", f.Public ? nlohmann::json(*f.Public) : nlohmann::json(nullptr)},
       {"local", f.Local ? nlohmann::json(*f.Local) : nlohmann::json(nullptr)},
       {"hint", f.Hint}};
}

Lookup lookupVia(const std::string& resolver, std::string_view name, std::stop_token stop) {
  AddrResult r = resolve(resolver, name, 3000, 2, 5000ms, stop);
  Lookup out;
  if (r.status == ARES_SUCCESS && !r.addrs.empty()) {
    out.kind = Lookup::Found;
    out.addrs = std::move(r.addrs);
  } else if (r.status == ARES_SUCCESS || r.status == ARES_ENOTFOUND || r.status == ARES_ENODATA) {
    out.kind = Lookup::NotFound;
    out.error = "no such host";
  } else {
    out.kind = Lookup::Failed;
    out.error = r.done ? ares_strerror(r.status) : "Zeitüberschreitung";
  }
  return out;
}

std::optional<std::vector<std::string>> localAddrs(std::string_view name, std::stop_token stop) {
  AddrResult r = resolve("", name, 3000, 1, 3000ms, stop);
  if (r.status != ARES_SUCCESS) return std::nullopt;
  std::sort(r.addrs.begin(), r.addrs.end());
  return r.addrs;
}

namespace {

// The lookups of every pre-check in the process share a few threads: a lookup waits its turn
// in one queue, so many names or many concurrent checks cost waiting time, never threads.
// Workers are started as lookups arrive and end when the queue is empty.
class LookupPool {
 public:
  static LookupPool& Get() {
    static auto* pool = new LookupPool();  // never destroyed: workers may outlive main
    return *pool;
  }

  void Post(std::function<void()> job) {
    std::lock_guard l(mu_);
    queue_.push_back(std::move(job));
    if (idle_ > 0) {
      cv_.notify_one();
    } else if (workers_ < kDNSCheckWorkers) {
      ++workers_;
      std::thread([this] { work(); }).detach();
    }
  }

 private:
  void work() {
    std::unique_lock l(mu_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        bool got = cv_.wait_for(l, 2s, [this] { return !queue_.empty(); });
        --idle_;
        if (!got) {
          --workers_;
          return;
        }
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      job();
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t workers_ = 0;
  size_t idle_ = 0;
};

// The answers of one name's lookups, filled by the pool.
struct NameLookups {
  std::vector<Lookup> pub;
  std::optional<std::vector<std::string>> local;
};

// Waits for a set of pool jobs.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  size_t left = 0;
  void Done() {
    std::lock_guard l(mu);
    if (--left == 0) cv.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu);
    cv.wait(l, [this] { return left == 0; });
  }
};

DNSFinding judge(DNSFinding f, const NameLookups& got) {
  bool answered = false, notFound = false;
  std::vector<std::string> found;
  for (const auto& l : got.pub) {
    if (l.kind == Lookup::NotFound) {
      answered = notFound = true;
    } else if (l.kind == Lookup::Found) {
      answered = true;
      for (const auto& a : l.addrs) {
        if (std::find(found.begin(), found.end(), a) == found.end()) found.push_back(a);
      }
    }
  }
  std::sort(found.begin(), found.end());
  if (!found.empty()) f.Public = found;
  f.Local = got.local;

  if (!found.empty()) {
    f.OK = true;
    if (f.Local && !f.Local->empty() && *f.Local != found) {
      f.Hint = "Achtung: intern zeigt der Name auf " + join(*f.Local) + ", öffentlich auf " +
               join(found) + ". Let's Encrypt sieht die öffentliche Adresse.";
    }
  } else if (answered) {
    f.Problem = "nxdomain";
    if (notFound) {
      f.Hint = "Öffentlich existiert für diesen Namen kein A-/AAAA-Record.";
      if (f.Local && !f.Local->empty()) {
        f.Hint += " Intern löst er auf " + join(*f.Local) +
                  " auf — das ist ein interner Eintrag, den Let's Encrypt nicht sieht.";
      }
      f.Hint += " Gerade erst angelegt? Ein NXDOMAIN wird bis zu einer Stunde zwischengespeichert.";
    } else {
      f.Hint = "Öffentlich wurde keine Adresse für diesen Namen zurückgegeben.";
    }
  } else {
    f.OK = true;
    f.Problem = "unchecked";
    f.Hint = "Öffentliche DNS-Server sind von hier nicht erreichbar — nicht geprüft.";
  }
  return f;
}

// The finding for a name without lookups (empty or wildcard); nullopt when it needs them.
std::optional<DNSFinding> withoutLookup(std::string_view raw) {
  DNSFinding f;
  f.Domain = std::string(textfmt::TrimSpace(raw));
  if (f.Domain.empty()) return f;
  if (f.Domain.starts_with("*.")) {
    f.OK = true;
    f.Hint = "Wildcard — wird über DNS-01 validiert, ein A-Record ist dafür nicht nötig.";
    return f;
  }
  return std::nullopt;
}

}  // namespace

DNSFinding checkOne(std::string_view raw, std::stop_token stop) {
  return CheckPublicDNS({std::string(raw)}, std::move(stop)).front();
}

std::vector<DNSFinding> CheckPublicDNS(const std::vector<std::string>& names,
                                       std::stop_token stop) {
  std::vector<DNSFinding> out(names.size());
  std::vector<NameLookups> got(names.size());
  std::vector<size_t> todo;
  for (size_t i = 0; i < names.size(); ++i) {
    if (auto f = withoutLookup(names[i])) {
      out[i] = std::move(*f);
    } else {
      out[i].Domain = std::string(textfmt::TrimSpace(names[i]));
      todo.push_back(i);
    }
  }
  if (todo.empty()) return out;
  auto resolvers = PublicResolvers();
  Pending pending;
  pending.left = todo.size() * (resolvers.size() + 1);
  // Each name's lookups run side by side as the pool has room; a lookup whose turn comes
  // after the caller has gone is not made (it counts as unanswered).
  for (size_t i : todo) {
    const std::string& name = out[i].Domain;
    got[i].pub.resize(resolvers.size());
    for (size_t k = 0; k < resolvers.size(); ++k) {
      LookupPool::Get().Post([&, i, k, name, addr = resolvers[k].address] {
        if (!stop.stop_requested()) got[i].pub[k] = lookupVia(addr, name, stop);
        pending.Done();
      });
    }
    LookupPool::Get().Post([&, i, name] {
      if (!stop.stop_requested()) got[i].local = localAddrs(name, stop);
      pending.Done();
    });
  }
  pending.Wait();
  for (size_t i : todo) out[i] = judge(std::move(out[i]), got[i]);
  return out;
}

std::vector<std::string> UnresolvableNames(const std::vector<DNSFinding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) {
    if (!f.OK && f.Problem == "nxdomain") out.push_back(f.Domain);
  }
  return out;
}

namespace {

struct TxtResult {
  bool done = false;
  bool seen = false;
  std::string value;
};

void onTxt(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* out = static_cast<TxtResult*>(arg);
  out->done = true;
  if (status != ARES_SUCCESS) return;
  ares_txt_ext* txt = nullptr;
  if (ares_parse_txt_reply_ext(abuf, alen, &txt) != ARES_SUCCESS) return;
  std::vector<std::string> records;
  for (ares_txt_ext* t = txt; t; t = t->next) {
    if (t->record_start || records.empty()) records.emplace_back();
    records.back().append(reinterpret_cast<const char*>(t->txt), t->length);
  }
  ares_free_data(txt);
  out->seen = std::find(records.begin(), records.end(), out->value) != records.end();
}

}  // namespace

bool txtHasValue(const std::string& resolver, std::string_view name, std::string_view value,
                 std::stop_token stop) {
  TxtResult r;  // outlives the channel, whose end may still call back
  r.value = std::string(value);
  Channel ch(resolver, 5000, 2);
  if (!ch.ok()) return false;
  std::string host(name);
  ares_query(ch.get(), host.c_str(), 1 /* IN */, 16 /* TXT */, onTxt, &r);
  ch.Run(Clock::now() + 6s, stop);
  return r.done && r.seen;
}

}  // namespace dodive::acme
