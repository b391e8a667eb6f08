// Shared IP address and network list validation: the allowed networks of proxy hosts and of
// the administration access, and every other place that accepts an address or a CIDR.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dodive::pki {

// A plain IPv4 (dotted quad, no leading zeros) or IPv6 address, without brackets or zone.
bool IsIP(std::string_view s);
bool IsIPv4(std::string_view s);
// One banned address as the ban form takes it and HAProxy's ban list holds it: IPv4 or IPv6
// text (inet_pton), at most 45 characters, no prefix length, no zone, no blanks. Restored ban
// rows and every ban sent to HAProxy are held to it.
bool IsBanAddress(std::string_view s);
// The refusal of an allowlist entry that is neither an address nor a network.
inline constexpr std::string_view kNotIPOrCIDR = "Ungueltige IP/CIDR";
// An entry of the ban allowlist as the ban pages take it (surrounding blanks trimmed): a single
// address or a network with prefix length (host bits may be set), no zone, never a prefix that
// covers every address (length 0, or an IPv4-mapped IPv6 network of length 96 or less). The
// German refusal, or nothing. Restored allowlist rows are held to it.
std::optional<std::string> BanAllowlistRefusal(std::string_view text);
// An address with a prefix length ("10.0.0.0/8", "2001:db8::/32"); host bits may be set.
bool IsCIDR(std::string_view s);

// Each entry is trimmed and empty entries skipped; every other entry must be a network with
// prefix length or a single address. The first that is neither: "ungültige IP/CIDR %q".
Status ValidateCIDRs(const std::vector<std::string>& entries);

}  // namespace dodive::pki
