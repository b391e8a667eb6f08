// Rendering on requests, shared by every topic's pages: signed-in pages inside the layout,
// sign-in pages, standalone pages and JSON answers, and the embedded static tree.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/debug_ring.h"
#include "api/render.h"
#include "api/server.h"
#include "api/web.h"

namespace dodive::store {
struct User;
}  // namespace dodive::store

namespace dodive::api {

// ---- rendering on requests ----

// A signed-in page inside the layout (onboarding gate, CSRF token, design default, nav).
void render(Server& s, Request& r, Response& w, std::string_view page, PageData data);
// A page inside the layout with the nonce only (sign-in pages).
void renderPage(Request& r, Response& w, std::string_view page, PageData data);
// A complete page without the layout.
void renderStandalone(Request& r, Response& w, std::string_view page, PageData data);
// JSON answers; the status is left as it is (200 unless written before).
void writeJSON(Response& w, const nlohmann::json& v);
// The same with the keys in the order they were set (answers whose key order is fixed).
void writeOrderedJSON(Response& w, const nlohmann::ordered_json& v);
void jsonErr(Response& w, std::string_view message);
// Sends bytes as a file download (status 200, no caching, nosniff). The file name is inserted
// as it is: callers pass a name made by pki::SafeFileBase or a fixed one.
void serveAttachment(Response& w, std::string_view fileName, std::string_view contentType,
                     std::string_view data);

// The user as the layout and the pages read it.
nlohmann::json UserData(const store::User& u);
// The embedded static tree for the /static/* route.
StaticLookup EmbeddedStaticFiles();
// The process log ring (2 MiB of whole lines), created and attached to the logger on first use.
std::shared_ptr<DebugRing> LogWriter();

}  // namespace dodive::api
