// The guide pages: the public index and guide pages (no sign-in, three languages) and the
// administrators' page with its JSON endpoints.
#include <charconv>
#include <map>

#include <nlohmann/json.hpp>

#include "api/devices/internal.h"
#include "api/guides/guides.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "haproxy/names.h"
#include "store/guides.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

using nlohmann::json;

// The public pages' texts per language.
const json& UITexts(const std::string& lang) {
  // Built once, on the first call, and never changed, so the references handed out stay good for
  // the life of the process. Each language has to carry the same keys: callers read them with
  // operator[] on a const json, which is undefined for a key that is not there. A new text
  // therefore goes into all three tables.
  static const std::map<std::string, json> texts = {
      {"de",
       {{"htmllang", "de"},
        {"language", "Sprache"},
        {"brand", "DODI-VE · ANLEITUNG"},
        {"index", "Anleitungen"},
        {"all", "Alle Anleitungen"},
        {"empty", "Hier gibt es noch nichts zu lesen."},
        {"notfound", "Diese Anleitung gibt es nicht (mehr)."},
        {"fallback", ""},
        {"ios", "Für iPhone & iPad"},
        {"macos", "Für den Mac"},
        {"android", "Für Android"},
        {"windows", "Für Windows"},
        {"general", "Allgemein"}}},
      {"en",
       {{"htmllang", "en"},
        {"language", "Language"},
        {"brand", "DODI-VE · GUIDE"},
        {"index", "Guides"},
        {"all", "All guides"},
        {"empty", "There is nothing to read here yet."},
        {"notfound", "This guide does not exist (anymore)."},
        {"fallback", "This guide is not available in English yet. It is shown in German."},
        {"ios", "For iPhone & iPad"},
        {"macos", "For the Mac"},
        {"android", "For Android"},
        {"windows", "For Windows"},
        {"general", "General"}}},
      {"zh",
       {{"htmllang", "zh-Hans"},
        {"language", "语言"},
        {"brand", "DODI-VE · 使用指南"},
        {"index", "使用指南"},
        {"all", "全部指南"},
        {"empty", "这里暂时还没有内容。"},
        {"notfound", "该指南不存在或已被删除。"},
        {"fallback", "本指南暂无中文版本，以下显示德文原文。"},
        {"ios", "适用于 iPhone 和 iPad"},
        {"macos", "适用于 Mac"},
        {"android", "适用于 Android"},
        {"windows", "适用于 Windows"},
        {"general", "通用"}}},
  };
  // An unknown code gets the German table instead of an error; at() would throw if the "de" entry
  // were ever removed.
  auto it = texts.find(lang);
  return it == texts.end() ? texts.at("de") : it->second;
}

// Slugs that no longer exist, and where their guides live now.
const std::map<std::string, std::string, std::less<>>& FormerSlugs() {
  // Old slug to new slug. handleGuidePublic looks here only after the store has no guide under the
  // requested slug, so a guide that takes an old slug again wins over its entry.
  static const std::map<std::string, std::string, std::less<>> m = {
      {"android-nine", "android-gmail"}};
  return m;
}

// German links stay bare because guideLang reads a missing parameter as "de". The path must not
// have a query yet: "/anleitungen" with "zh" becomes "/anleitungen?lang=zh".
std::string WithLang(std::string path, const std::string& lang) {
  return lang == "de" ? path : path + "?lang=" + lang;
}

// The fields that the index and the single guide share; each handler adds its own to the returned
// object. `self` is a path without a query, since "?lang=" is appended to it for the language
// switch.
json guidePageData(const std::string& lang, const std::string& self) {
  json langs = json::array();
  // Only the first entry spells out std::pair; the list's type is deduced from it and the bare
  // braces after it convert to that type.
  for (auto [code, label] : {std::pair{"de", "DE"}, {"en", "EN"}, {"zh", "中文"}}) {
    langs.push_back({{"Code", code},
                     {"Label", label},
                     {"Href", self + "?lang=" + code},
                     {"Current", lang == code}});
  }
  const json& t = UITexts(lang);
  return {{"Lang", lang},     {"T", t},
          {"Langs", langs},   {"HTMLLang", t["htmllang"]},
          {"SelfPath", self}, {"AllHref", WithLang("/anleitungen", lang)}};
}

// The names are checked before the lookup because `t` is const and a missing key would be
// undefined behaviour. Everything else, an empty platform included, is labelled as general. A new
// platform needs an entry here, in each language table and in the check in decodeGuide.
std::string guidePlatformLabel(const json& t, const std::string& platform) {
  if (platform == "ios" || platform == "macos" || platform == "android" || platform == "windows")
    return t[platform];
  return t["general"];
}

void handleGuidePublic(Server& s, Request& r, Response& w) {
  std::string lang = guideLang(r);
  std::string slug = r.Param("slug");
  // Two layers: an empty outer result is a store failure (500), an empty inner one means no guide
  // has this slug.
  auto g = store::GetGuideBySlug(*s.db, slug);
  if (!g) return w.Error(500, "Fehler");
  if (!*g) {
    auto former = FormerSlugs().find(slug);
    if (former != FormerSlugs().end()) {
      std::string to = "/anleitung/" + former->second;
      // The query is carried over so the reader keeps the language:
      // "/anleitung/android-nine?lang=en" leads to "/anleitung/android-gmail?lang=en".
      if (!r.rawQuery.empty()) to += "?" + r.rawQuery;
      return w.Redirect(301, to);
    }
    return w.Error(404, UITexts(lang)["notfound"].get<std::string>());
  }
  auto loc = (*g)->Localized(lang);
  json d = guidePageData(lang, "/anleitung/" + (*g)->Slug);
  d["Title"] = loc.Title;
  d["GuideTitle"] = loc.Title;
  d["Fallback"] = !loc.Available;
  // The markup goes to the page as text; the template's x-guide-body modifier renders it.
  d["Body"] = loc.Body;
  d["IsGuide"] = true;
  renderStandalone(r, w, "guide_public.html", std::move(d));
}

void handleGuideIndex(Server& s, Request& r, Response& w) {
  std::string lang = guideLang(r);
  auto all = store::ListGuides(*s.db);
  if (!all) return w.Error(500, "Fehler");
  json d = guidePageData(lang, "/anleitungen");
  const json& t = UITexts(lang);
  json items = json::array();
  for (const auto& g : *all) {
    items.push_back({{"Slug", g.Slug},
                     {"Title", g.Localized(lang).Title},
                     {"Sub", guidePlatformLabel(t, g.Platform)},
                     {"Href", WithLang("/anleitung/" + g.Slug, lang)}});
  }
  d["Title"] = t["index"];
  d["HasGuides"] = !items.empty();
  d["Guides"] = items;
  d["IsIndex"] = true;
  renderStandalone(r, w, "guide_public.html", std::move(d));
}

// ---- administration ----

json GuideJSON(const store::Guide& g) {
  // Page, list and write answers all go through this one conversion, so the administrators' script
  // sees the same fields everywhere.
  json j;
  to_json(j, g);
  return j;
}

// The body of create and update; answers 400 itself and returns nothing on a refusal.
std::optional<store::Guide> decodeGuide(Request& r, Response& w) {
  // The limit is 256 KiB for the whole body, all three languages together. decodeObject has
  // already answered when it returns nothing, so no second answer is written here.
  auto body = devices::decodeObject(r, w, 262144);
  if (!body) return std::nullopt;
  store::Guide g;
  // Each key is paired with a pointer into `g`, so one loop does the type check for all fields. A
  // missing or null key leaves its field empty; on update that overwrites the stored text, so the
  // client has to send the complete guide.
  for (auto [key, field] : {std::pair{"title", &g.Title},
                            {"slug", &g.Slug},
                            {"platform", &g.Platform},
                            {"body", &g.Body},
                            {"title_en", &g.TitleEN},
                            {"body_en", &g.BodyEN},
                            {"title_zh", &g.TitleZH},
                            {"body_zh", &g.BodyZH}}) {
    auto it = body->find(key);
    if (it == body->end() || it->is_null()) continue;
    if (!it->is_string()) {
      w.Error(400, "Ungültige Anfrage");
      return std::nullopt;
    }
    *field = it->get<std::string>();
  }
  // Trimming comes before the empty check, so a title of blanks is refused too. The bodies stay as
  // typed.
  g.Title = std::string(textfmt::TrimSpace(g.Title));
  g.TitleEN = std::string(textfmt::TrimSpace(g.TitleEN));
  g.TitleZH = std::string(textfmt::TrimSpace(g.TitleZH));
  if (g.Title.empty()) {
    w.Error(400, "Die Anleitung braucht einen Titel");
    return std::nullopt;
  }
  // The slug is normalised first and tested afterwards: one that is left out, or of which nothing
  // remains, is derived from the title. An update without a slug can therefore move the guide to
  // another address.
  g.Slug = haproxy::Slug(textfmt::TrimSpace(g.Slug));
  if (g.Slug.empty()) g.Slug = haproxy::Slug(g.Title);
  if (!g.Platform.empty() && g.Platform != "ios" && g.Platform != "macos" &&
      g.Platform != "android" && g.Platform != "windows") {
    w.Error(400, "Unbekannte Plattform");
    return std::nullopt;
  }
  return g;
}

// The answer to a refused guide write: the form's own fault (no title, the address taken) is
// 400; a full disk 507 with its text, as on every other road; a guide that is gone 404; any
// other store failure 500.
int guideWriteStatus(const Error& e) {
  // Errors not named here fall through to 400, so a new kind of store failure needs its own line
  // to be answered otherwise.
  if (e.Is(kErrDiskFull)) return 507;
  if (e.Is(store::kErrNotFound)) return 404;
  if (e.Is(store::kErrClosed) || e.Is(store::kErrBusy) || e.Is(store::kErrCorrupt)) return 500;
  return 400;
}

void handleGuidesPage(Server& s, Request& r, Response& w) {
  auto all = store::ListGuides(*s.db);
  // Administrators get the store's own message; the public pages answer the same failure with a
  // bare "Fehler".
  if (!all) return w.Error(500, all.error().message);
  json list = json::array();
  for (const auto& g : *all) list.push_back(GuideJSON(g));
  json data = {{"NavPage", "guides"}, {"Title", "Anleitungen – " + s.appName}, {"Guides", list}};
  if (auto user = userFromCtx(r)) data["User"] = UserData(*user);
  render(s, r, w, "guides.html", std::move(data));
}

void handleGuidesJSON(Server& s, Request&, Response& w) {
  auto all = store::ListGuides(*s.db);
  if (!all) return w.Error(500, all.error().message);
  json list = json::array();
  for (const auto& g : *all) list.push_back(GuideJSON(g));
  writeJSON(w, list);
}

void handleGuideCreate(Server& s, Request& r, Response& w) {
  auto g = decodeGuide(r, w);
  if (!g) return;
  if (auto st = store::CreateGuide(*s.db, *g); !st)
    return w.Error(guideWriteStatus(st.error()), st.error().message);
  // Set only after the store has accepted the guide: auditMiddleware skips a failed request
  // without a detail, but would log one that has it.
  auditDetail(r, "Anleitung {} angelegt (/anleitung/{})", textfmt::Quote(g->Title), g->Slug);
  writeJSON(w, GuideJSON(*g));
}

void handleGuideUpdate(Server& s, Request& r, Response& w) {
  auto id = devices::pathID(r, w);
  if (!id) return;
  // Looked up before the body is decoded, so an unknown id is answered 404 even when the body is
  // unusable.
  auto old = store::GetGuide(*s.db, *id);
  if (!old) return w.Error(500, old.error().message);
  if (!*old) return w.Error(404, "Anleitung nicht gefunden");
  auto g = decodeGuide(r, w);
  if (!g) return;
  // decodeGuide never fills these two, so they come from the stored guide; the id in the path
  // decides what is written, not anything in the body.
  g->ID = (*old)->ID;
  g->CreatedAt = (*old)->CreatedAt;
  if (auto st = store::UpdateGuide(*s.db, *g); !st)
    return w.Error(guideWriteStatus(st.error()), st.error().message);
  auditDetail(r, "Anleitung {} geändert", textfmt::Quote(g->Title));
  writeJSON(w, GuideJSON(*g));
}

void handleGuideDelete(Server& s, Request& r, Response& w) {
  // A non-numeric id reads as 0: nothing is deleted, the answer is the same. A guide that is
  // not there is gone as asked.
  std::string v = r.Param("id");
  int64_t id = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), id);
  // from_chars stops at the first character that is no digit and still stores what it read: "12a"
  // yields 12 with `end` at the "a". Without the reset guide 12 would be deleted.
  if (ec != std::errc() || end != v.data() + v.size()) id = 0;
  // Read before the delete because the audit line needs the title afterwards; when there was no
  // guide, no detail is set.
  auto old = store::GetGuide(*s.db, id);
  if (!old) return w.Error(500, old.error().message);
  if (auto st = store::DeleteGuide(*s.db, id); !st && !st.error().Is(store::kErrNotFound))
    return w.Error(st.error().Is(kErrDiskFull) ? 507 : 500, st.error().message);
  if (*old) auditDetail(r, "Anleitung {} gelöscht", textfmt::Quote((*old)->Title));
  writeJSON(w, {{"ok", true}});
}

}  // namespace

// Everything but the two exact values, "EN" or "en-US" for example, becomes "de", so the pages
// only ever handle the three codes that UITexts knows.
std::string guideLang(const Request& r) {
  std::string v = r.Query().Get("lang");
  return v == "en" || v == "zh" ? v : "de";
}

// The names in braces must match the r.Param calls in the handlers. The two public paths are also
// spelled out in the redirect, the index links and guideURLFor, whose addresses go out in mails,
// so changing one here means changing it there.
void registerGuideRoutes(Server& s, const RouteGroups& g) {
  auto h = bindHandlers(s);
  g.open.Get("/anleitungen", h(handleGuideIndex));
  g.open.Get("/anleitung/{slug}", h(handleGuidePublic));
  g.admin.Get("/settings/anleitungen", h(handleGuidesPage));
  g.admin.Get("/api/guides", h(handleGuidesJSON));
  g.admin.Post("/api/guides", h(handleGuideCreate));
  g.admin.Put("/api/guides/{id}", h(handleGuideUpdate));
  g.admin.Delete("/api/guides/{id}", h(handleGuideDelete));
}

}  // namespace dodive::api
