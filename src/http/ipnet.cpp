/*
 * Turns text into IP addresses and networks and tests whether an address lies in a network.
 * ParseNetworks hands each list entry to IPNet::Parse, which leaves the part before the slash to
 * IPAddr::Parse. Contains then compares leading bits within one address family.
 */
#include "http/ipnet.h"

#include <arpa/inet.h>

#include <cstring>

namespace dodive::http {

std::optional<IPAddr> IPAddr::Parse(std::string_view s) {
  if (s.empty() || s.size() > 64) return std::nullopt;
  std::string t(s);
  IPAddr a;
  in_addr v4{};
  if (t.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, t.c_str(), &v4) != 1) return std::nullopt;
    a.v4 = true;
    std::memcpy(a.b.data(), &v4, 4);
    return a;
  }
  // Zones ("fe80::1%eth0") are accepted and ignored for matching.
  size_t pct = t.find('%');
  if (pct != std::string::npos) {
    if (pct + 1 == t.size()) return std::nullopt;
    t.resize(pct);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, t.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(a.b.data(), &v6, 16);
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.b.data(), mapped, 12) == 0) {
    a.v4 = true;
    std::memmove(a.b.data(), a.b.data() + 12, 4);
    std::memset(a.b.data() + 4, 0, 12);
  }
  return a;
}

std::optional<IPNet> IPNet::Parse(std::string_view s) {
  size_t slash = s.find('/');
  auto a = IPAddr::Parse(s.substr(0, slash));
  if (!a) return std::nullopt;
  IPNet n;
  n.addr = *a;
  int max = a->v4 ? 32 : 128;
  if (slash == std::string_view::npos) {
    n.bits = max;
  } else {
    std::string_view b = s.substr(slash + 1);
    // At most three digits keep v below 1000, so it cannot overflow.
    if (b.empty() || b.size() > 3) return std::nullopt;
    int v = 0;
    for (char c : b) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    if (v > max) return std::nullopt;
    n.bits = v;
  }
  return n;
}

bool IPNet::Contains(const IPAddr& a) const {
  if (a.v4 != addr.v4) return false;
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(a.b.data(), addr.b.data(), static_cast<size_t>(full)) != 0) return false;
  // Returning here also keeps a /128 from reading b[16], past the end.
  if (rest == 0) return true;
  // For /20, full is 2 and rest is 4, giving mask 0xf0. Both sides are masked because Parse keeps
  // any host bits in addr.
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a.b[static_cast<size_t>(full)] & mask) == (addr.b[static_cast<size_t>(full)] & mask);
}

std::optional<std::vector<IPNet>> ParseNetworks(std::string_view list, std::string* bad) {
  std::vector<IPNet> out;
  while (!list.empty()) {
    size_t c = list.find(',');
    std::string_view e = list.substr(0, c);
    list = c == std::string_view::npos ? std::string_view{} : list.substr(c + 1);
    while (!e.empty() && e.front() == ' ') e.remove_prefix(1);
    while (!e.empty() && e.back() == ' ') e.remove_suffix(1);
    // Blank entries are skipped, so an empty list gives an empty vector, not nullopt.
    if (e.empty()) continue;
    auto n = IPNet::Parse(e);
    if (!n) {
      if (bad) *bad = std::string(e);
      return std::nullopt;
    }
    out.push_back(*n);
  }
  return out;
}

}  // namespace dodive::http
