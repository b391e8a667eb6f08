// Page templates: parsing the built-in template files, turning page data into template
// dictionaries, and rendering a page into a buffer (inside the layout or stand-alone).
//
// Templates are ctemplate files that start with {{%AUTOESCAPE context="HTML"}}, so every value
// is escaped for the place it lands in (text, attribute, URL, script). Page data is a JSON
// object; its members become template values and sections:
//   text / number  -> the variable {{Key}}; the section {{#Key}} when not empty / not 0
//   true           -> the section {{#Key}}
//   object         -> the section {{#Key}} with the object's members inside
//   list           -> the section {{#Key}} once per element (objects: their members; other
//                     values: the variable {{it}})
// and every value that is empty, 0, false, null or an empty list/object shows {{#not_Key}}
// (a key that the data leaves out shows neither; the layout's own keys always exist).
// A page file is placed into templates/layout.html at {{>content}}; {{>name}} of any other name
// inlines templates/partials/name.html at parse time (shared blocks such as the layer switch),
// and {{>infoContent}} the page's own explanation text templates/info/<page file>.
// Templates may not switch escaping off (":none"); raw JSON reaches a script only through the
// modifier x-json, which re-encodes it and is allowed only inside <script> elements, and a
// guide body reaches a page as HTML only through x-guide-body, which renders the author's
// markup (escaped first) and is allowed only as element content.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "clock/clock.h"

namespace dodive::api {

using PageData = nlohmann::json;

// Parses every page of the built-in directory "templates" once; later calls return the
// result of the first one.
Status parseTemplates();

// Parses a given set of files (name -> text, "layout.html" and "partials/x.html" included),
// for tests. Replaces nothing global.
class TemplateSet;
Result<std::shared_ptr<TemplateSet>> ParseTemplateFiles(
    const std::vector<std::pair<std::string, std::string>>& files);

// Fixes the asset version from the build's commit ("dev", "none", "unknown" and "" give the
// start time in base 36).
void setAssetVersion(std::string_view commit);
std::string assetVersion();

// The application name shown in titles and used as TOTP issuer.
inline constexpr std::string_view kAppName = "DODI-VE";

// Renders a page into a buffer. `layout` places the page inside layout.html; otherwise the
// page file is rendered alone. Errors carry the texts the answer shows:
// "Template error: ...", "Template error: unknown page ...", "Render error: ...". The data is
// taken by value: a caller done with it moves it in (a page's data can be large).
Result<std::string> RenderToString(std::string_view page, PageData data, bool layout);
// The same against a given set (tests).
Result<std::string> RenderToString(const TemplateSet& set, std::string_view page, PageData data,
                                   bool layout);

// JSON for a script element: "<", ">", "&", U+2028 and U+2029 are written as \u escapes, so
// the text can neither end the script element nor break a script line. Fails on text that is
// not valid UTF-8.
Result<std::string> ScriptJSON(const nlohmann::json& v);
// The same, replacing invalid UTF-8 instead of failing (answers that must always go out).
std::string ScriptJSONLenient(const nlohmann::json& v);
// The same for an object whose keys keep the order they were set in.
std::string OrderedScriptJSONLenient(const nlohmann::ordered_json& v);

// The stored design default as script text: the JSON object re-encoded for a script, or
// "null" when nothing (or nothing readable as a JSON object) is stored.
std::string designDefaultJS(std::string_view stored);

// The helpers that pages use to prepare values (the template language has no functions).
namespace tmpl {
bool isAppleProfile(std::string_view platform);
// "31.12.2025"; "—" when absent.
std::string formatDate(const std::optional<clock::TimePoint>& t);
// "31.12.2025 23:59".
std::string formatDateTime(clock::TimePoint t);
std::string formatDateTimeP(const std::optional<clock::TimePoint>& t);
// Whole days from now until t (truncated toward zero); 0 when absent.
long long daysUntil(const std::optional<clock::TimePoint>& t);
// A map from alternating keys and values; fails on an odd count or a key that is not text.
Result<nlohmann::json> dict(const std::vector<nlohmann::json>& args);
std::string upper(std::string_view s);
// A number as German text: digits grouped by ".", a decimal comma, at most two decimals
// ("1234.5678" → "1.234,57", "0.10000000000000001" → "0,1"); text that is no number stays.
std::string formatNumber(std::string_view text);
// "?" for the empty text, else the first character in upper case.
std::string initial(std::string_view s);
// True for null, the integer 0, false and the empty text.
bool not_(const nlohmann::json& v);
}  // namespace tmpl

}  // namespace dodive::api
