#include "haproxy/bindcheck.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "textfmt/textfmt.h"

namespace dodive::haproxy {
namespace {

std::optional<BindAddress> ParseOne(std::string_view a) {
  BindAddress out;
  bool force6 = false, force4 = false;
  if (auto at = a.find('@'); at != std::string_view::npos) {
    std::string_view proto = a.substr(0, at);
    if (proto == "ipv6" || proto == "tcp6") {
      force6 = true;
    } else if (proto == "ipv4" || proto == "tcp4") {
      force4 = true;
    } else if (proto != "tcp") {
      return std::nullopt;  // unix@, abns@, fd@, sockpair@, udp@, quic4@ ...
    }
    a.remove_prefix(at + 1);
  }
  if (a.empty() || a.front() == '/') return std::nullopt;
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = a.substr(0, colon);
  std::string_view port = a.substr(colon + 1);
  int p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || end != port.data() + port.size() || p <= 0 || p > 65535)
    return std::nullopt;
  out.Port = p;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host == "*") host = {};
  out.V6 = force6 || (!force4 && host.find(':') != std::string_view::npos);
  if (host.empty() || (out.V6 && host == "::") || (!out.V6 && host == "0.0.0.0")) {
    out.Host.clear();
    return out;
  }
  unsigned char buf[sizeof(in6_addr)];
  std::string h(host);
  if (::inet_pton(out.V6 ? AF_INET6 : AF_INET, h.c_str(), buf) != 1) return std::nullopt;
  out.Host = h;
  return out;
}

// The errno of a bind of the address, 0 when it succeeds. Without SO_REUSEPORT: with it, a
// listener of the same user that set it too (any other HAProxy does) would let the test bind
// through, and HAProxy would share the port with it. SO_REUSEADDR steps over connections in
// TIME_WAIT, as HAProxy's own bind does.
int TestBind(const BindAddress& a) {
  int fd = ::socket(a.V6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  int rc;
  if (a.V6) {
    if (a.V6Only) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    sockaddr_in6 s{};
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(static_cast<uint16_t>(a.Port));
    s.sin6_addr = in6addr_any;
    if (!a.Host.empty()) ::inet_pton(AF_INET6, a.Host.c_str(), &s.sin6_addr);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof(s));
  } else {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(static_cast<uint16_t>(a.Port));
    s.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!a.Host.empty()) ::inet_pton(AF_INET, a.Host.c_str(), &s.sin_addr);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof(s));
  }
  int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

std::string Show(const BindAddress& a) {
  std::string host = a.Host.empty() ? (a.V6 ? "::" : "0.0.0.0") : a.Host;
  return (a.V6 ? "[" + host + "]" : host) + ":" + std::to_string(a.Port);
}

}  // namespace

std::vector<BindAddress> ParseBindAddresses(std::string_view config) {
  std::vector<BindAddress> out;
  for (std::string_view line : textfmt::Lines(config)) {
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    // Most lines are no bind line: they are passed over without splitting them into words.
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line.substr(first, 4) != "bind" ||
        line.size() <= first + 4 ||
        std::string_view(" \t\r").find(line[first + 4]) == std::string_view::npos)
      continue;
    auto w = textfmt::Fields(line, " \t\r");
    if (w.size() < 2 || w[0] != "bind") continue;
    bool skip = false, v6only = false;
    for (size_t i = 2; i < w.size(); ++i) {
      if (w[i] == "transparent" || w[i] == "namespace" || w[i] == "interface") skip = true;
      if (w[i] == "v6only") v6only = true;
    }
    if (skip) continue;
    std::string_view list = w[1];
    while (!list.empty()) {
      size_t comma = list.find(',');
      auto a = ParseOne(list.substr(0, comma));
      if (a) {
        a->V6Only = v6only;
        out.push_back(*a);
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return out;
}

Status CheckNewBinds(std::string_view previous, std::string_view next,
                     const std::function<std::optional<std::set<std::string>>()>& own_ports) {
  // A port the running configuration binds is HAProxy's own (its workers hold it with
  // SO_REUSEPORT): a test bind there could fail for another user id and prove nothing.
  std::set<int> old_ports;
  for (const auto& a : ParseBindAddresses(previous)) old_ports.insert(a.Port);
  std::vector<BindAddress> fresh;
  for (const auto& a : ParseBindAddresses(next)) {
    if (!old_ports.contains(a.Port)) fresh.push_back(a);
  }
  std::optional<std::set<std::string>> own;
  bool asked = false;
  for (const auto& a : fresh) {
    int err = TestBind(a);
    if (err == EADDRINUSE) {
      // In use: acceptable only where every listener on the port is the driven HAProxy's.
      if (!asked && own_ports) own = own_ports();
      asked = true;
      if (own && own->contains(std::to_string(a.Port))) continue;
      return Err(fmt::format("HAProxy kann {} nicht belegen: die Adresse ist von einem anderen "
                             "Programm belegt; HAProxy wurde kein Signal gesendet",
                             Show(a)),
                 kErrBindInUse);
    }
    if (err == EADDRNOTAVAIL) {
      return Err(fmt::format("HAProxy kann {} nicht belegen: die Adresse gehört nicht zu diesem "
                             "System; HAProxy wurde kein Signal gesendet",
                             Show(a)),
                 kErrBindForeign);
    }
  }
  return Ok();
}

}  // namespace dodive::haproxy
