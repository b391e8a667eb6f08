// The three render operations of the web interface and the answer helpers, independent of
// the HTTP layer: each yields the complete answer (status, type, body or redirect), so a page
// is sent whole or not at all.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/templates.h"

namespace dodive::api {

struct Answer {
  int status = 200;
  std::string contentType;  // empty for redirects
  std::string body;
  std::string location;  // set for redirects
};

// What a render needs to know about the request.
struct RenderContext {
  std::string nonce;                     // the request's CSP nonce
  std::optional<std::string> csrfToken;  // the session's CSRF token, when signed in
  bool onboardingDone = true;            // the first-run wizard is finished
  bool admin = true;                     // the user may open the administrators' pages
  // The stored design default (raw setting text); read only when the page data has none.
  std::function<std::string()> designDefault;
};

// A signed-in page in the layout: onboarding gate, CSRF token, design default, navigation.
Answer renderSignedIn(const RenderContext& ctx, std::string_view page, PageData data);
// A page in the layout with the nonce only (sign-in pages).
Answer renderInLayout(std::string_view nonce, std::string_view page, PageData data);
// A complete page without the layout.
Answer renderAlone(std::string_view nonce, std::string_view page, PageData data);

// Body of a JSON answer: the encoding with "<", ">", "&" (and U+2028/U+2029) escaped, and a
// line break.
std::string jsonBody(const nlohmann::json& v);
// Body of a JSON error answer: {"error": message}.
std::string jsonErrBody(std::string_view message);

// The text of an error as an operator reads it: the short context prefixes that errors pick up
// on their way up ("render config: ", "haproxy reload: ") are left out, at the start and after
// each ": " that joins a German lead to its cause. A prefix is a run of lower-case ASCII words
// (letters, digits, blanks, "-", "_") ending in a letter or digit; a file name or path, an
// address or a German word with an umlaut stops it. Used wherever an error becomes page, flash
// or JSON text.
std::string operatorText(std::string_view text);

// A message for "?error=" of a redirect (its text as operatorText gives it): line feeds become
// blanks, at most 300 bytes (cut at a character boundary), then encoded for a query value with "+"
// for blanks.
std::string errMsgEscape(std::string_view text);

// The public id of a session: the first 16 hex characters of SHA-256 of its token.
std::string sessionSID(std::string_view token);
// "Chrome · Windows", "curl", "Unbekannt" ...
std::string browserLabel(std::string_view userAgent);
// The audit page's row kind of an action: "login", "delete" or "change".
std::string auditKind(std::string_view action);

}  // namespace dodive::api
