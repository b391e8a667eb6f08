#include "acme/dns.h"

#include <ares.h>
#include <arpa/inet.h>
#include <poll.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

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

// One c-ares channel: its queries go to one resolver (or to the host's configured ones).
// Channels are driven by runChannels on the calling thread; c-ares itself starts no thread.
class Channel {
 public:
  // `server`: "ip:port" to ask only that server; empty for the host's own configuration.
  Channel(const std::string& server, std::chrono::milliseconds attempt, int tries) {
    initLibrary();
    ares_options opts{};
    int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS;
    opts.timeout = static_cast<int>(std::min<int64_t>(attempt.count(), INT32_MAX));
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
  // Queries started and not yet called back (the callbacks count down).
  int pending = 0;

 private:
  ares_channel ch_ = nullptr;
  bool ok_ = false;
};

// A channel with the moment its queries are given up.
struct Timed {
  Channel* ch;
  Deadline deadline;
};

// Drives every channel's queries at once from the calling thread, in one poll loop, until each
// channel's queries have ended or its deadline has passed; a stop ends them all at once. Queries
// given up are cancelled (their callbacks see ARES_ECANCELLED).
void runChannels(const std::vector<Timed>& channels, const std::stop_token& stop) {
  // The stop wakes the poll through an eventfd instead of a periodic look at the token.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  if (wake >= 0) {
    onStop.emplace(stop, std::function<void()>([wake] {
                     uint64_t one = 1;
                     [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
                   }));
  }
  std::vector<bool> done(channels.size(), false);
  std::vector<pollfd> fds;
  std::vector<size_t> owner;  // the channel of each entry of fds
  for (;;) {
    auto now = Clock::now();
    bool stopped = stop.stop_requested();
    fds.clear();
    owner.clear();
    auto wait = std::chrono::milliseconds(60'000);
    bool open = false;
    for (size_t c = 0; c < channels.size(); ++c) {
      if (done[c]) continue;
      Channel& ch = *channels[c].ch;
      if (ch.pending > 0 && (stopped || now >= channels[c].deadline)) {
        ares_cancel(ch.get());  // a query never called back keeps its "cancelled" result
        ch.pending = 0;
      }
      if (ch.pending <= 0) {
        done[c] = true;
        continue;
      }
      open = true;
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      int bits = ares_getsock(ch.get(), socks, ARES_GETSOCK_MAXNUM);
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short ev = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
        if (ev) {
          fds.push_back({socks[i], ev, 0});
          owner.push_back(c);
        }
      }
      // The sooner of c-ares' own next time-out (a retry) and the channel's deadline.
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(channels[c].deadline - now);
      timeval cap{static_cast<time_t>(left.count() / 1'000'000),
                  static_cast<suseconds_t>(left.count() % 1'000'000)};
      timeval tv{};
      timeval* t = ares_timeout(ch.get(), &cap, &tv);
      auto ms = std::chrono::milliseconds(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
      wait = std::min(wait, ms);
    }
    if (!open) break;
    if (wake >= 0) {
      fds.push_back({wake, POLLIN, 0});
    } else {
      wait = std::min(wait, std::chrono::milliseconds(100));  // look at the stop now and then
    }
    // An interrupted poll leaves every revents 0: only time-outs are processed this round.
    (void)::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait.count(), 0)));
    std::vector<bool> active(channels.size(), false);
    for (size_t i = 0; i < owner.size(); ++i) {
      const pollfd& p = fds[i];
      if (!p.revents) continue;
      ares_socket_t rd = (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD;
      ares_socket_t wr = (p.revents & (POLLOUT | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD;
      ares_process_fd(channels[owner[i]].ch->get(), rd, wr);
      active[owner[i]] = true;
    }
    // Time-outs and retries of the channels that had nothing to read.
    for (size_t c = 0; c < channels.size(); ++c) {
      if (!done[c] && !active[c])
        ares_process_fd(channels[c].ch->get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
  }
  onStop.reset();
  if (wake >= 0) ::close(wake);
}

struct AddrResult {
  int status = ARES_ECANCELLED;
  bool done = false;
  std::vector<std::string> addrs;
  Channel* ch = nullptr;  // whose pending count the callback lowers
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
  if (out->ch) --out->ch->pending;
}

// Starts the A and AAAA lookup of `name` on `ch`; `out` must outlive the channel (its end may
// still call back). A channel that could not be set up leaves `out` a failure.
void startLookup(Channel& ch, const std::string& name, AddrResult& out) {
  if (!ch.ok()) {
    out.status = ARES_EBADFAMILY;  // any non-"not found" failure
    return;
  }
  out.ch = &ch;
  ++ch.pending;  // before the call: an answer from the hosts file comes back inside it
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = ARES_AI_NOSORT;
  ares_getaddrinfo(ch.get(), name.c_str(), nullptr, &hints, onAddrInfo, &out);
}

// The per-attempt and whole bounds of one lookup.
constexpr auto kAttempt = 3000ms;
constexpr int kPublicTries = 2;

Lookup toLookup(AddrResult& r) {
  Lookup out;
  if (r.status == ARES_SUCCESS && !r.addrs.empty()) {
    out.kind = Lookup::Found;
    out.addrs = std::move(r.addrs);
  } else if (r.status == ARES_SUCCESS || r.status == ARES_ENOTFOUND || r.status == ARES_ENODATA) {
    out.kind = Lookup::NotFound;
    out.error = "no such host";
  } else {
    out.kind = Lookup::Failed;
    out.error =
        r.done && r.status != ARES_ECANCELLED ? ares_strerror(r.status) : "Zeitüberschreitung";
  }
  return out;
}

std::optional<std::vector<std::string>> toLocal(AddrResult& r) {
  if (r.status != ARES_SUCCESS) return std::nullopt;
  std::sort(r.addrs.begin(), r.addrs.end());
  return std::move(r.addrs);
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
  AddrResult r;  // outlives the channel
  Channel ch(resolver, kAttempt, kPublicTries);
  startLookup(ch, std::string(name), r);
  runChannels({{&ch, Clock::now() + DNSCheckLimits{}.lookup}}, stop);
  return toLookup(r);
}

std::optional<std::vector<std::string>> localAddrs(std::string_view name, std::stop_token stop) {
  AddrResult r;  // outlives the channel
  Channel ch("", DNSCheckLimits{}.local, 1);
  startLookup(ch, std::string(name), r);
  runChannels({{&ch, Clock::now() + DNSCheckLimits{}.local}}, stop);
  return toLocal(r);
}

namespace {
std::mutex g_limits_mu;
DNSCheckLimits g_limits;
}  // namespace

void SetDNSCheckLimits(const DNSCheckLimits& l) {
  std::lock_guard lk(g_limits_mu);
  g_limits = l;
}

DNSCheckLimits GetDNSCheckLimits() {
  std::lock_guard lk(g_limits_mu);
  return g_limits;
}

namespace {

// The answers of one name's lookups.
struct NameLookups {
  std::vector<Lookup> pub;
  std::optional<std::vector<std::string>> local;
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

std::vector<DNSFinding> CheckPublicDNS(const std::vector<std::string>& names, std::stop_token stop,
                                       std::optional<DNSCheckLimits> limits) {
  const DNSCheckLimits lim = limits ? *limits : GetDNSCheckLimits();
  std::vector<DNSFinding> out(names.size());
  std::vector<size_t> todo;
  for (size_t i = 0; i < names.size(); ++i) {
    if (auto f = withoutLookup(names[i])) {
      out[i] = std::move(*f);
    } else {
      out[i].Domain = std::string(textfmt::TrimSpace(names[i]));
      todo.push_back(i);
    }
  }
  if (todo.empty() || stop.stop_requested()) {
    for (size_t i : todo) out[i] = judge(std::move(out[i]), {});
    return out;
  }
  auto resolvers = PublicResolvers();
  // The answers outlive the channels (declared first, so destroyed last).
  std::vector<std::vector<AddrResult>> pub(todo.size(), std::vector<AddrResult>(resolvers.size()));
  std::vector<AddrResult> local(todo.size());
  // One channel per public resolver (a channel sends its queries to its own servers only) and
  // one for the host's resolver; every name's queries go out at once, and the calling thread
  // waits for all of them together. A lookup still without an answer at its bound counts as
  // unanswered.
  std::vector<std::unique_ptr<Channel>> channels;
  std::vector<Timed> timed;
  const auto start = Clock::now();
  for (size_t k = 0; k < resolvers.size(); ++k) {
    channels.push_back(std::make_unique<Channel>(resolvers[k].address, lim.attempt, kPublicTries));
    for (size_t j = 0; j < todo.size(); ++j)
      startLookup(*channels.back(), out[todo[j]].Domain, pub[j][k]);
    timed.push_back({channels.back().get(), start + lim.lookup});
  }
  channels.push_back(std::make_unique<Channel>("", lim.local, 1));
  for (size_t j = 0; j < todo.size(); ++j)
    startLookup(*channels.back(), out[todo[j]].Domain, local[j]);
  timed.push_back({channels.back().get(), start + lim.local});
  runChannels(timed, stop);

  for (size_t j = 0; j < todo.size(); ++j) {
    NameLookups got;
    for (auto& r : pub[j]) got.pub.push_back(toLookup(r));
    got.local = toLocal(local[j]);
    size_t i = todo[j];
    out[i] = judge(std::move(out[i]), got);
  }
  return out;
}

std::vector<DNSFinding> UncheckedDNS(const std::vector<std::string>& names, std::string_view hint) {
  std::vector<DNSFinding> out;
  out.reserve(names.size());
  for (const auto& n : names) {
    if (auto f = withoutLookup(n)) {
      out.push_back(std::move(*f));
      continue;
    }
    DNSFinding f;
    f.Domain = std::string(textfmt::TrimSpace(n));
    f.OK = true;
    f.Problem = "unchecked";
    f.Hint = std::string(hint);
    out.push_back(std::move(f));
  }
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
  Channel* ch = nullptr;
};

void onTxt(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* out = static_cast<TxtResult*>(arg);
  out->done = true;
  --out->ch->pending;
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
  Channel ch(resolver, 5000ms, 2);
  if (!ch.ok()) return false;
  r.ch = &ch;
  ++ch.pending;
  std::string host(name);
  ares_query(ch.get(), host.c_str(), 1 /* IN */, 16 /* TXT */, onTxt, &r);
  runChannels({{&ch, Clock::now() + 6s}}, stop);
  return r.done && r.seen;
}

}  // namespace dodive::acme
