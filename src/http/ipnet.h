// IP addresses and networks for the trusted-proxy list.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dodive::http {

// An address in 16-byte form; IPv4 (and IPv4-mapped IPv6) addresses are kept as IPv4.
struct IPAddr {
  bool v4 = false;
  std::array<uint8_t, 16> b{};
  static std::optional<IPAddr> Parse(std::string_view s);
};

struct IPNet {
  IPAddr addr;
  int bits = 0;
  // "10.0.0.0/8", "fd00::/8", or a single address (a network of one).
  static std::optional<IPNet> Parse(std::string_view s);
  bool Contains(const IPAddr& a) const;
};

// Parses a comma-separated list; nullopt names the first entry that does not parse.
std::optional<std::vector<IPNet>> ParseNetworks(std::string_view list, std::string* bad = nullptr);

}  // namespace dodive::http
