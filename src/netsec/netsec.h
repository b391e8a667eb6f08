// The outbound dial guard. Clients that connect to addresses an administrator typed in or a
// remote party named (webhooks, directory servers, downloads, ACME, releases) run every
// resolved destination through Control before connecting.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

typedef void CURL;  // libcurl's handle type, as curl.h declares it

namespace dodive::netsec {

// Checks "host:port" (or a bare host, "[v6]:port") after name resolution. Refuses link-local,
// multicast and unspecified addresses and, unless allow_cgnat, 100.64.0.0/10 (also in its
// IPv4-mapped IPv6 form). A host that is not an IP address passes.
Status Control(std::string_view network, std::string_view address);
// The variant of the network-tool probes: the same guard without the 100.64.0.0/10 test.
Status ControlProbe(std::string_view address);

// One transfer of a libcurl handle (curl_easy_perform) with the guard on each of its connection
// attempts (CURLOPT_OPENSOCKETFUNCTION): a refused destination is never connected to, and a
// transfer that finds no other fails with CURLE_COULDNT_CONNECT. The guard is taken off the
// handle before the call returns. The text of a refusal lives in the answer of this transfer
// and nowhere else, so no later transfer can report it.
struct GuardedTransfer {
  int code = 0;         // the CURLcode of curl_easy_perform
  std::string refusal;  // the guard's message when it refused a destination of this transfer
};
GuardedTransfer PerformGuarded(CURL* handle);
// The same with the network-tool guard (ControlProbe).
GuardedTransfer PerformGuardedProbe(CURL* handle);

// The texts of a failed dial, in the interface's language. `target` is "host:port" or
// "[v6]:port"; `gaiCode` an EAI_* code of getaddrinfo, `err` an errno value.
std::string LookupFailed(std::string_view target, std::string_view host, int gaiCode);
std::string ConnectFailed(std::string_view target, int err);
std::string ConnectTimedOut(std::string_view target);

// The German text of a failed libcurl transfer (`code` a CURLcode), for every page and mail a
// transfer error reaches. Read from the handle before it is cleaned up: the host that did not
// resolve and the system's reason of a failed connect. The library's own English text follows
// in brackets only for the rare causes without a wording.
std::string TransferFailed(CURL* handle, int code);
// The same for a guarded transfer: a connection that failed because the guard refused every
// destination it had says the guard's message.
std::string TransferFailed(CURL* handle, const GuardedTransfer& t);

}  // namespace dodive::netsec
