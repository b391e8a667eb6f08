// The update page and its JSON endpoints, and the web backup and restore.
#pragma once

#include <string>
#include <string_view>

#include "api/server.h"
#include "api/web.h"

namespace dodive::api {

// /update, /api/update/*, /api/backup*, /api/restore* in the signed-in group.
void registerUpdateRoutes(Server& s, const RouteGroups& g);

void handleUpdatePage(Server& s, Request& r, Response& w);
void handleUpdateStatus(Server& s, Request& r, Response& w);
void handleUpdateCheck(Server& s, Request& r, Response& w);
void handleUpdatePreflight(Server& s, Request& r, Response& w);
void handleUpdateRun(Server& s, Request& r, Response& w);
void handleUpdateActivate(Server& s, Request& r, Response& w);
void handleUpdateLog(Server& s, Request& r, Response& w);
void handleAutoUpdateConfig(Server& s, Request& r, Response& w);

void handleBackupDownload(Server& s, Request& r, Response& w);
void handleFullBackupDownload(Server& s, Request& r, Response& w);
void handleBackupRestore(Server& s, Request& r, Response& w);
void handleFullBackupRestore(Server& s, Request& r, Response& w);

// At start-up, before the database is opened: a full restore cut off before its database was
// swapped in is taken back (the certificates, device CA and key file it had placed get their
// previous content again), and the uploads of cut-off restores beside the database go.
void RecoverInterruptedRestore(const std::string& db_path);

// 303 to /update?key=text.
void redirectMsg(Response& w, std::string_view key, std::string_view text);

// The root the systemd unit folders are looked up under (empty in production; tests move the
// unit folders with the other paths).
std::string unitRoot();

}  // namespace dodive::api
