// Guides: short public how-to pages for end users in German, with English and Chinese
// translations that fall back to German.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "clock/clock.h"
#include "store/db.h"

namespace dodive::store {

struct LocalizedGuide {
  std::string Title;
  std::string Body;
  bool Available = true;  // false: the requested language is missing, German is given
};

struct Guide {
  int64_t ID = 0;
  std::string Slug;
  std::string Title;
  std::string Platform;  // "android", "ios", "macos", "windows" or empty for a general guide
  std::string Body;
  std::string TitleEN;
  std::string BodyEN;
  std::string TitleZH;
  std::string BodyZH;
  clock::TimePoint CreatedAt{};
  clock::TimePoint UpdatedAt{};

  // Title and text in the language of a two-letter code ("en", "zh"; anything else German).
  LocalizedGuide Localized(std::string_view lang) const;
};

void to_json(nlohmann::json& j, const Guide& g);

// Ordered by title (ASCII case-insensitive), then id.
Result<std::vector<Guide>> ListGuides(DB& db);
Result<std::optional<Guide>> GetGuideBySlug(DB& db, std::string_view slug);
Result<std::optional<Guide>> GetGuide(DB& db, int64_t id);
// The first guide of the platform, else the first general guide.
Result<std::optional<Guide>> FindGuideForPlatform(DB& db, std::string_view platform);
// Trims slug and title (written back into g); fills ID and both times.
Status CreateGuide(DB& db, Guide& g);
// Trims slug and title; overwrites everything but id and created_at.
Status UpdateGuide(DB& db, Guide& g);
Status DeleteGuide(DB& db, int64_t id);

}  // namespace dodive::store
