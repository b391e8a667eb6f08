// The certificate pages: the list with its JSON form, the ACME settings page, and the write
// actions (self-signed certificate, upload, directory sync, renewal, deletion, download).
// Creating a self-signed certificate and deleting one run the apply operation; uploads, the
// sync and renewals leave HAProxy alone, so their bundles are served from the next reload.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/server.h"
#include "api/web.h"
#include "store/certificates.h"

namespace dodive::store {
class DB;
}

namespace dodive::api {

class Server;

void handleCertList(Server& s, Request& r, Response& w);
void handleCertListJSON(Server& s, Request& r, Response& w);
void handleCertSettingsPage(Server& s, Request& r, Response& w);
void handleCertSettingsSave(Server& s, Request& r, Response& w);
void handleCertSelfSigned(Server& s, Request& r, Response& w);
void handleCertUpload(Server& s, Request& r, Response& w);
void handleCertSync(Server& s, Request& r, Response& w);
void handleCertRenew(Server& s, Request& r, Response& w);
void handleCertDelete(Server& s, Request& r, Response& w);
// Forgets a Let's Encrypt request noted beside a working certificate; the certificate, its
// record and its file stay.
void handleCertRequestDelete(Server& s, Request& r, Response& w);
void handleCertDownload(Server& s, Request& r, Response& w);
void handleCertSettingsRegister(Server& s, Request& r, Response& w);
void handleCertLetsEncrypt(Server& s, Request& r, Response& w);
void handleCertDNSCheck(Server& s, Request& r, Response& w);

// The names of the self-signed and ACME forms: "domains" when it holds more than white space,
// else "domain"; split at blanks, tabs, line breaks, commas and semicolons; empties and exact
// repeats dropped. `valid` tells whether every name passes the host-name check.
std::vector<std::string> parseCertDomains(Request& r, bool& valid);

// The records as the pages show them: the store's order, credentials emptied, and the bundle's
// names as SANs when it names more than one.
Result<std::vector<store::Certificate>> certViewWithSANs(store::DB& db);

// A certificate kind in the interface's words: "Let's Encrypt", "Hochgeladen" for an upload,
// and "Self-Signed" for every other kind (the certificate list and the proxy-host form's
// choice; the form's script keeps the same table for the choice it rebuilds).
std::string certTypeLabel(std::string_view type);

// A local return address: trimmed, beginning with "/" but not "//", without backslash or any
// control character; otherwise "".
std::string safeReturnTo(std::string_view text);
// The address with "key=value" appended ("&" when it has a query already, else "?"); the value
// in query escaping with "+" for blanks.
std::string appendQuery(std::string_view address, std::string_view key, std::string_view value);
// Standard query escaping: blank as "+", every byte other than A-Z a-z 0-9 - _ . ~ as %XX.
std::string queryEscapePlus(std::string_view text);

// The refusal of a self-signed certificate in place of a CA-issued one that the operator did
// not confirm (form field "replace_ca"), naming the domain.
std::string caIssuedRefusal(std::string_view name);
// Whether the form confirms that a self-signed certificate replaces a CA-issued one.
bool replaceConfirmed(Request& r);

// The certificate routes in the signed-in group.
void registerCertRoutes(Server& s, const RouteGroups& g);

}  // namespace dodive::api
