// The certificate pages: the list with its JSON form, the ACME settings page, and the write
// actions (self-signed certificate, upload, directory sync, renewal, deletion, download).
// Every action that puts a new bundle in place (self-signed, upload, renewal, a request's
// result) or removes one runs the apply operation, so HAProxy serves it by the time the record
// says so; bundle, record and apply change together under the apply lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "acme/renewer.h"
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

// Puts certificate files just written in force together, under the apply lock (which the
// caller holds): the apply runs once. When it fails, each file's earlier content goes back (a
// file that was not there is removed) and HAProxy is reloaded once more, so that it serves the
// earlier files again even where the failed deploy's own rollback reloaded it while the new
// files lay in place. Each file's error then says so in the page's words, the apply's cause at
// the end. The caller keeps (or puts back) the earlier records.
std::vector<Status> putCertsInForce(Server& s, const std::vector<acme::WrittenBundle>& files);
// The same for the one file at `path`, whose earlier content was `previous`.
Status putCertInForce(Server& s, const std::string& path,
                      const std::optional<std::string>& previous);
// putCertsInForce as the renewals take it (acme::RenewOps::inForce).
acme::BundlesInForce certInForce(Server& s);

// The Let's Encrypt requests that run in this process, one per certificate name. A request is
// begun, ended (dismissed, deleted, replaced by a newer one for its name, or by another
// certificate put in place for it) and its result taken over only under the apply lock
// (LockApply), and a result is taken over only while its request is still the one running:
// a request that was ended changes no file and no record.
struct CertRequest {
  std::string name;  // the certificate's name, lower-cased
  uint64_t id = 0;
  std::stop_token stop;  // requested once the request is ended
};
// Begins the request for `name`; one that ran for it is ended.
CertRequest beginCertRequest(std::string_view name);
// Whether `r` is still the request running for its name.
bool certRequestCurrent(const CertRequest& r);
// Whether a request runs for `name`.
bool certRequestRunning(std::string_view name);
// The task of `r` is done (nothing when `r` was ended meanwhile).
void finishCertRequest(const CertRequest& r);
// Ends the request running for `name`, if any: its issuance stops and its result is dropped.
bool endCertRequest(std::string_view name);
// endCertRequest, and the request noted beside `name`'s certificate is forgotten: another
// certificate is put in place for the name.
Status endCertRequestFor(store::DB& db, std::string_view name);

// How a Let's Encrypt certificate was asked for (the request form's values).
struct IssuedAs {
  std::string method;
  std::string provider;
  std::string credentials;
};
// The record `c` takes over the issued bundle at `path`: active, its expiry, issued now; a
// request `beside` a working certificate also makes it a Let's Encrypt record as asked for and
// forgets the request. One transaction.
Status takeOverIssued(store::DB& db, store::Certificate c, bool beside, const IssuedAs& as,
                      const std::string& path);

// Every request the store still holds as running that no task runs (at start, no request runs;
// after a restore, every running one is ended first) is marked failed with `reason`, so a
// challenge route it needed goes at the next apply. `atStart`: one whose certificate is already
// in its file (the process ended between the file and its record) is taken over instead.
void settleInterruptedCertRequests(store::DB& db, std::string_view reason, bool atStart);
// The reasons of a request ended by a restart and by a restore.
inline constexpr std::string_view kRequestRestarted =
    "Abgebrochen: der Dienst wurde neu gestartet, bevor die Anfrage fertig war — bitte erneut "
    "anfordern.";
inline constexpr std::string_view kRequestRestored =
    "Abgebrochen: eine Wiederherstellung hat die Zertifikate ersetzt, bevor die Anfrage fertig "
    "war — bitte erneut anfordern.";

// The certificate routes in the signed-in group.
void registerCertRoutes(Server& s, const RouteGroups& g);

}  // namespace dodive::api
