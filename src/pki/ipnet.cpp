#include "pki/ipnet.h"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

#include "textfmt/textfmt.h"

namespace dodive::pki {

namespace {

bool IsIPv6(std::string_view s) {
  if (s.empty() || s.size() > 45) return false;
  std::string buf(s);
  unsigned char out[16];
  if (inet_pton(AF_INET6, buf.c_str(), out) != 1) return false;
  // An embedded IPv4 part follows the IPv4 rules (no leading zeros).
  size_t colon = s.rfind(':');
  std::string_view tail = s.substr(colon + 1);
  if (tail.find('.') != std::string_view::npos && !IsIPv4(tail)) return false;
  return true;
}

}  // namespace

bool IsIPv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      if (value > 255) return false;
      ++i;
    }
    size_t len = i - start;
    if (len == 0 || len > 3) return false;
    if (len > 1 && s[start] == '0') return false;
    ++parts;
    if (i == s.size()) break;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

bool IsBanAddress(std::string_view s) {
  if (s.empty() || s.size() > 45) return false;
  std::string t(s);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, t.c_str(), buf) == 1 || ::inet_pton(AF_INET6, t.c_str(), buf) == 1;
}

std::optional<std::string> BanAllowlistRefusal(std::string_view text) {
  std::string_view t = textfmt::TrimSpace(text);
  size_t slash = t.find('/');
  // A zone ("%eth0") has no meaning in HAProxy's pattern files.
  bool valid = t.find('%') == std::string_view::npos &&
               (slash == std::string_view::npos ? IsBanAddress(t) : IsCIDR(t));
  if (!valid) return std::string(kNotIPOrCIDR);
  if (slash == std::string_view::npos) return std::nullopt;
  int bits = 0;
  for (char c : t.substr(slash + 1)) bits = bits * 10 + (c - '0');
  std::string addr(t.substr(0, slash));
  unsigned char b[16];
  static constexpr unsigned char kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  bool mapped = addr.find(':') != std::string::npos && inet_pton(AF_INET6, addr.c_str(), b) == 1 &&
                std::equal(b, b + 12, kV4Mapped);
  if (bits == 0 || (mapped && bits <= 96))
    return std::string("0.0.0.0/0 bzw. ::/0 ist nicht erlaubt (würde alle Sperren aushebeln)");
  return std::nullopt;
}

bool IsIP(std::string_view s) {
  return IsIPv4(s) || IsIPv6(s);
}

bool IsCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view addr = s.substr(0, slash);
  std::string_view len = s.substr(slash + 1);
  if (len.empty() || len.size() > 3) return false;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  if (IsIPv4(addr)) return bits <= 32;
  if (IsIPv6(addr)) return bits <= 128;
  return false;
}

Status ValidateCIDRs(const std::vector<std::string>& entries) {
  for (const auto& raw : entries) {
    std::string_view e = textfmt::TrimSpace(raw);
    if (e.empty()) continue;
    if (!IsCIDR(e) && !IsIP(e)) return Errf("ungültige IP/CIDR {}", textfmt::Quote(e));
  }
  return Ok();
}

}  // namespace dodive::pki
