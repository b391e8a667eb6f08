/*
 * Keeps the guide pages in the guides table and picks the language a reader gets. The reads share
 * one column list and one row scanner. Creating and updating trim and check the guide first, run
 * one statement and write the new id or times into the caller's object after it succeeded. A taken
 * slug or a missing row on a write comes back as an error, while a lookup without a match gives an
 * empty optional.
 */
#include "store/guides.h"

#include <nlohmann/json.hpp>

#include "store/detail/records.h"
#include "textfmt/textfmt.h"

namespace dodive::store {

namespace {

// ScanGuide() reads by position, so this order and its indexes 0 to 10 have to change together.
constexpr const char* kGuideColumns =
    "id, slug, title, platform, body, title_en, body_en, title_zh, body_zh, created_at, updated_at";

Guide ScanGuide(const Row& r) {
  Guide g;
  g.ID = r.Int(0);
  g.Slug = r.Text(1);
  g.Title = r.Text(2);
  g.Platform = r.Text(3);
  g.Body = r.Text(4);
  g.TitleEN = r.Text(5);
  g.BodyEN = r.Text(6);
  g.TitleZH = r.Text(7);
  g.BodyZH = r.Text(8);
  g.CreatedAt = detail::TimeAt(r, 9);
  g.UpdatedAt = detail::TimeAt(r, 10);
  return g;
}

std::string Select(std::string_view rest) {
  return std::string("SELECT ") + kGuideColumns + " FROM guides " + std::string(rest);
}

// Trims slug and title in place; both are required.
Status Normalize(Guide& g) {
  g.Slug = std::string(textfmt::TrimSpace(g.Slug));
  g.Title = std::string(textfmt::TrimSpace(g.Title));
  if (g.Slug.empty() || g.Title.empty()) return Err("Titel und Adresse (Slug) sind nötig");
  return {};
}

// SQLite names a broken uniqueness rule with "UNIQUE" in its message. That case gets a text for
// the user but keeps its kind, and other errors pass unchanged.
Error SlugError(const Error& e, const std::string& slug) {
  if (e.message.find("UNIQUE") != std::string::npos)
    return Error(fmt::format("die Adresse {} ist schon vergeben", textfmt::Quote(slug)), e.kind);
  return e;
}

}  // namespace

LocalizedGuide Guide::Localized(std::string_view lang) const {
  // A translation counts when both parts hold more than white space: with TitleEN set and BodyEN
  // blank, "en" gives the German title and body with Available false.
  auto pick = [&](const std::string& t, const std::string& b) {
    if (!textfmt::TrimSpace(t).empty() && !textfmt::TrimSpace(b).empty())
      return LocalizedGuide{t, b, true};
    return LocalizedGuide{Title, Body, false};
  };
  if (lang.size() == 2) {
    if (lang == "en") return pick(TitleEN, BodyEN);
    if (lang == "zh") return pick(TitleZH, BodyZH);
  }
  return LocalizedGuide{Title, Body, true};
}

void to_json(nlohmann::json& j, const Guide& g) {
  j = nlohmann::json{{"id", g.ID},
                     {"slug", g.Slug},
                     {"title", g.Title},
                     {"platform", g.Platform},
                     {"body", g.Body},
                     {"title_en", g.TitleEN},
                     {"body_en", g.BodyEN},
                     {"title_zh", g.TitleZH},
                     {"body_zh", g.BodyZH},
                     {"created_at", detail::JsonTime(g.CreatedAt)},
                     {"updated_at", detail::JsonTime(g.UpdatedAt)}};
}

// NOCASE puts a title that starts with "iPhone" between "Android" and "Windows". A comparison by
// bytes would put the small letter after both.
Result<std::vector<Guide>> ListGuides(DB& db) {
  return detail::QueryList<Guide>(db, Select("ORDER BY title COLLATE NOCASE, id"), {}, ScanGuide);
}

Result<std::optional<Guide>> GetGuideBySlug(DB& db, std::string_view slug) {
  return detail::QueryOne<Guide>(db, Select("WHERE slug = ?"), {slug}, ScanGuide);
}

Result<std::optional<Guide>> GetGuide(DB& db, int64_t id) {
  return detail::QueryOne<Guide>(db, Select("WHERE id = ?"), {id}, ScanGuide);
}

Result<std::optional<Guide>> FindGuideForPlatform(DB& db, std::string_view platform) {
  auto g = detail::QueryOne<Guide>(db, Select("WHERE platform = ? ORDER BY id LIMIT 1"), {platform},
                                   ScanGuide);
  // An error and a hit both end here, so the general guides are asked just when the first query
  // worked and found nothing.
  if (!g || *g) return g;
  return detail::QueryOne<Guide>(db, Select("WHERE platform = '' ORDER BY id LIMIT 1"), {},
                                 ScanGuide);
}

Status CreateGuide(DB& db, Guide& g) {
  if (auto s = Normalize(g); !s) return s;
  auto now = clock::Now();
  auto r = db.Exec(
      "INSERT INTO guides (slug, title, platform, body, title_en, body_en, title_zh, body_zh, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {g.Slug, g.Title, g.Platform, g.Body, g.TitleEN, g.BodyEN, g.TitleZH, g.BodyZH, now, now});
  if (!r) return std::unexpected(SlugError(r.error(), g.Slug));
  // Set after the insert, so a failed create leaves ID and times alone, though slug and title may
  // already be trimmed.
  g.ID = r->last_insert_id;
  g.CreatedAt = now;
  g.UpdatedAt = now;
  return {};
}

Status UpdateGuide(DB& db, Guide& g) {
  if (auto s = Normalize(g); !s) return s;
  auto now = clock::Now();
  auto r = db.Exec(
      "UPDATE guides SET slug = ?, title = ?, platform = ?, body = ?, title_en = ?, body_en = ?, "
      "title_zh = ?, body_zh = ?, updated_at = ? WHERE id = ?",
      {g.Slug, g.Title, g.Platform, g.Body, g.TitleEN, g.BodyEN, g.TitleZH, g.BodyZH, now, g.ID});
  if (!r) return std::unexpected(SlugError(r.error(), g.Slug));
  // SQLite counts matched rows even if no value changed, so saving an unedited guide still gives
  // 1.
  if (r->rows_affected != 1)
    return Err(fmt::format("Anleitung {} nicht gefunden", g.ID), kErrNotFound);
  g.UpdatedAt = now;
  return {};
}

Status DeleteGuide(DB& db, int64_t id) {
  return detail::OneRow(db.Exec("DELETE FROM guides WHERE id = ?", {id}),
                        fmt::format("Anleitung {} nicht gefunden", id));
}

}  // namespace dodive::store
