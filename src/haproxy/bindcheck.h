// The bind check before a reload: a new listen address that another program holds (or that
// belongs to no interface of this system) is found by binding a test socket the way HAProxy
// binds, instead of by a reload that HAProxy retries for seconds before it gives up.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dodive::haproxy {

// One TCP listen address of a "bind" line.
struct BindAddress {
  bool V6 = false;
  std::string Host;  // numeric; empty for the wildcard address
  int Port = 0;
  bool V6Only = false;
  bool operator==(const BindAddress&) const = default;
};

// The TCP addresses of every "bind" line of a configuration that a test bind can check: unix
// sockets, file descriptors, port ranges, host names and binds with "transparent",
// "namespace" or "interface" are left out.
std::vector<BindAddress> ParseBindAddresses(std::string_view config);

// The kinds of CheckNewBinds' refusals: the address is in use by another program, or belongs to
// no interface of this system. Their texts (German) read "HAProxy kann <address> nicht belegen:
// ...".
inline constexpr const char* kErrBindInUse = "bind_in_use";
inline constexpr const char* kErrBindForeign = "bind_foreign";

// Test-binds (without SO_REUSEPORT) every address of `next` whose port `previous` does not
// bind. An address in use is accepted only when its port is among `own_ports`, the ports on
// which every listener is the driven HAProxy's (asked once, only when an address is in use;
// nothing = unknown, which accepts none). An address in use otherwise, or not available on this
// system, is an error naming it; any other failure of the test bind (no right to the port, say)
// is left to the reload.
Status CheckNewBinds(std::string_view previous, std::string_view next,
                     const std::function<std::optional<std::set<std::string>>()>& own_ports);

}  // namespace dodive::haproxy
