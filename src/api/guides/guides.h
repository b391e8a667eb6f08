// Guides for the people at the devices: the light markup renderer, the public pages
// (/anleitungen, /anleitung/{slug}), the administrators' page and JSON endpoints, and the
// guide address that the mails link.
#pragma once

#include <string>
#include <string_view>

#include "api/server.h"
#include "api/web.h"
#include "store/db.h"

namespace dodive::api {

// The guide body as HTML: escaped first, then headings, lists, paragraphs, **bold**, `code`
// and [text](https://...) links. Linear in the input.
std::string renderGuideBody(std::string_view markup);

// "de" unless the first `lang` query value is exactly "en" or "zh".
std::string guideLang(const Request& r);

// The public address of the guide for a device platform (falling back to a general guide),
// with "?lang=" unless German; empty when there is none or the store fails.
std::string guideURLFor(store::DB& db, std::string_view platform, std::string_view base,
                        std::string_view lang);

void registerGuideRoutes(Server& s, const RouteGroups& g);

}  // namespace dodive::api
