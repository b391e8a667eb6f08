// The proxy-host form: the submitted fields become a ProxyHost with its server rows, with the
// defaults and the mode rules applied and the shared host validation run; and the checks
// against the stored hosts that the create and update handlers run before anything is written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/proxy_hosts.h"

namespace dodive::store {
class DB;
}
namespace dodive::http {
class Request;
}

namespace dodive::api {

// The decoded form fields in the order they arrived (a name may repeat: "backend_name[]").
using FormItems = std::vector<std::pair<std::string, std::string>>;

struct ParsedProxyForm {
  store::ProxyHost host;                  // no ID; the update handler sets it
  std::vector<store::ProxyBackend> rows;  // the server rows, separate from host.Backends
  std::string error;                      // the German refusal; empty when the form passes
};

// `readError`: the text of a failure to read the body (empty when it was read).
ParsedProxyForm parseProxyForm(const FormItems& form, std::string_view readError = {});

// The persons to grant the host: empty unless device_cert_access is "on".
std::vector<int64_t> parsePersonIDs(const FormItems& form);

// HSTS days from the two fields: 0 unless enabled; 1, 30, 180 or 365 (anything else: 1).
int64_t parseHSTSDays(std::string_view enabled, std::string_view days);
// A time-out in seconds: 0 when not a number or below 1, at most 86400.
int64_t parseServerTimeout(std::string_view v);

// The three conflict checks of create and update, in order: port, internal name, default
// host (haproxy::HostConflicts against the stored active hosts). The first refusal, or an
// empty text. A failing store query counts as no conflict.
std::string proxyConflict(store::DB& db, const store::ProxyHost& h);

// One audited field change of an update.
struct ProxyFieldChange {
  std::string Field;
  std::string Old;
  std::string New;
};
std::vector<ProxyFieldChange> diffProxyHost(const store::ProxyHost& oldH,
                                            const store::ProxyHost& newH);

// The form's defaults for a new host.
store::ProxyHost newProxyHostDefaults();

// Base-10 integer with an optional sign and nothing else, as the form reads numbers.
bool parseFormInt(std::string_view s, int64_t& out);
// The route's "id" parameter read as parseFormInt reads it; 0 when missing or not a number.
int64_t pathID(const http::Request& r);

}  // namespace dodive::api
