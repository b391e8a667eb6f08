// The guide address of the mails; pages and endpoints follow in guide_pages.cpp.
#include "api/guides/guides.h"

#include "alert/mailkit.h"
#include "store/guides.h"

namespace dodive::api {

std::string guideURLFor(store::DB& db, std::string_view platform, std::string_view base,
                        std::string_view lang) {
  auto g = store::FindGuideForPlatform(db, platform);
  if (!g || !*g) return "";
  std::string url = std::string(base) + "/anleitung/" + (*g)->Slug;
  std::string l = alert::MailLang(lang);
  if (l != "de") url += "?lang=" + l;
  return url;
}

}  // namespace dodive::api
