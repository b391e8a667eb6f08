// IP addresses and networks as the country and blocklist databases keep them: an address is
// IPv4 or IPv6 by how it was written (a network written as IPv4-mapped IPv6 stays IPv6), and
// lookups unmap an IPv4-mapped address first. Parsing allocates nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dodive::netaddr {

struct Addr {
  enum class Family : uint8_t { Invalid, V4, V6 };
  Family family = Family::Invalid;
  // IPv4: the address in host byte order in `v4`; IPv6: the 16 bytes in network order.
  uint32_t v4 = 0;
  std::array<uint8_t, 16> v6{};

  bool Valid() const { return family != Family::Invalid; }
  bool IsV4() const { return family == Family::V4; }
  bool IsV6() const { return family == Family::V6; }
  // ::ffff:a.b.c.d
  bool IsV4Mapped() const;
  // The IPv4 address of an IPv4-mapped one; any other address unchanged.
  Addr Unmapped() const;
  // Canonical text: dotted quad, or RFC 5952 (compressed, lower case).
  std::string String() const;

  static Addr FromV4(uint32_t a);
  static Addr FromV6(const uint8_t b[16]);
  // A dotted quad, or IPv6 text (kept as IPv6, mapped or not); no zone, no brackets, no
  // surrounding blanks. Invalid on anything else.
  static Addr Parse(std::string_view s);
  // Parse, then Unmapped: the form lookups take.
  static Addr ParseUnmapped(std::string_view s) { return Parse(s).Unmapped(); }
};

// Compares IPv6 addresses byte-wise (both must be IPv6).
inline bool V6Less(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b) {
  return a < b;
}

struct Prefix {
  Addr addr;  // host bits cleared
  int bits = 0;

  // "address/length" with the host bits cleared; the address family is the written one.
  static std::optional<Prefix> Parse(std::string_view s);
  static Prefix Make(const Addr& a, int bits);  // clears the host bits
  // "192.0.2.0/24", "2001:db8::/32"
  std::string String() const;
  // IPv4 first and last address (IPv4 prefixes only).
  uint32_t Lo() const { return addr.v4; }
  uint32_t Hi() const {
    return bits == 0 ? 0xffffffffu : addr.v4 | (bits >= 32 ? 0u : (0xffffffffu >> bits));
  }
  // Whether an address of the same family lies inside.
  bool Contains(const Addr& a) const;
};

// Two ASCII letters, upper-cased; nullopt for anything else.
std::optional<std::string> CountryCode(std::string_view s);

}  // namespace dodive::netaddr
