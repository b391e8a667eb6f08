#include "netaddr/netaddr.h"

#include <arpa/inet.h>

#include <cstring>

namespace dodive::netaddr {

namespace {

bool ParseV4(std::string_view s, uint32_t& out) {
  uint32_t v = 0;
  int parts = 0;
  size_t i = 0;
  while (true) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    uint32_t n = 0;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      n = n * 10 + static_cast<uint32_t>(s[i] - '0');
      if (n > 255 || i - start >= 3) return false;
      ++i;
    }
    // inet_pton refuses leading zeros too ("01" is not a dotted quad).
    if (i - start > 1 && s[start] == '0') return false;
    v = (v << 8) | n;
    ++parts;
    if (parts == 4) {
      out = v;
      return i == s.size();
    }
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
  }
}

}  // namespace

bool Addr::IsV4Mapped() const {
  if (family != Family::V6) return false;
  for (int i = 0; i < 10; ++i)
    if (v6[i] != 0) return false;
  return v6[10] == 0xff && v6[11] == 0xff;
}

Addr Addr::Unmapped() const {
  if (!IsV4Mapped()) return *this;
  return FromV4((uint32_t(v6[12]) << 24) | (uint32_t(v6[13]) << 16) | (uint32_t(v6[14]) << 8) |
                uint32_t(v6[15]));
}

Addr Addr::FromV4(uint32_t a) {
  Addr r;
  r.family = Family::V4;
  r.v4 = a;
  return r;
}

Addr Addr::FromV6(const uint8_t b[16]) {
  Addr r;
  r.family = Family::V6;
  std::memcpy(r.v6.data(), b, 16);
  return r;
}

Addr Addr::Parse(std::string_view s) {
  if (s.empty() || s.size() > 45) return {};
  if (s.find(':') == std::string_view::npos) {
    uint32_t v;
    if (ParseV4(s, v)) return FromV4(v);
    return {};
  }
  char buf[46];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = 0;
  uint8_t b[16];
  if (::inet_pton(AF_INET6, buf, b) != 1) return {};
  return FromV6(b);
}

std::string Addr::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (family == Family::V4) {
    uint32_t n = htonl(v4);
    ::inet_ntop(AF_INET, &n, buf, sizeof buf);
    return buf;
  }
  if (family == Family::V6) {
    ::inet_ntop(AF_INET6, v6.data(), buf, sizeof buf);
    return buf;
  }
  return {};
}

Prefix Prefix::Make(const Addr& a, int bits) {
  Prefix p;
  p.addr = a;
  p.bits = bits;
  if (a.IsV4()) {
    p.addr.v4 = bits == 0 ? 0 : (bits >= 32 ? a.v4 : a.v4 & ~(0xffffffffu >> bits));
  } else if (a.IsV6()) {
    for (int i = 0; i < 16; ++i) {
      int keep = bits - i * 8;
      if (keep >= 8) continue;
      p.addr.v6[i] = keep <= 0 ? 0 : static_cast<uint8_t>(p.addr.v6[i] & (0xff << (8 - keep)));
    }
  }
  return p;
}

std::optional<Prefix> Prefix::Parse(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  Addr a = Addr::Parse(s.substr(0, slash));
  if (!a.Valid()) return std::nullopt;
  std::string_view n = s.substr(slash + 1);
  if (n.empty() || n.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : n) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > (a.IsV4() ? 32 : 128)) return std::nullopt;
  return Make(a, bits);
}

std::string Prefix::String() const {
  return addr.String() + "/" + std::to_string(bits);
}

bool Prefix::Contains(const Addr& a) const {
  if (a.family != addr.family) return false;
  if (a.IsV4()) return a.v4 >= Lo() && a.v4 <= Hi();
  return Make(a, bits).addr.v6 == addr.v6;
}

std::optional<std::string> CountryCode(std::string_view s) {
  if (s.size() != 2) return std::nullopt;
  std::string out(2, ' ');
  for (int i = 0; i < 2; ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return std::nullopt;
    out[i] = c;
  }
  return out;
}

}  // namespace dodive::netaddr
