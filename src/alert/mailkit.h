// The page frame and row blocks of every HTML mail to people (test mail, enrollment, password
// and bundle mails): nested tables with inline styles, a fixed 600-pixel column, the header
// picture as the inline part "zerv-topo". Pure functions; nothing here fails or keeps state.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alert/mail.h"
#include "base/error.h"

namespace dodive::alert {

// The texts of the frame in one language ("de", "en", "zh"; others fall back to German).
struct MailFrameTexts {
  std::string HTMLLang;
  std::string Footer;
};
const MailFrameTexts& MailFrameTextsFor(std::string_view lang);

// & ' < > " as entities.
std::string Esc(std::string_view s);
// One spacer row of the given height.
std::string Spacer(int h);
// A rounded 600-px box; `border` may be empty.
std::string RoundBox(std::string_view bg, std::string_view border, std::string_view inner);
// The whole document. Eyebrow, headline and title are escaped; lead and rows go in unchanged.
std::string MailPageLang(std::string_view lang, std::string_view title, std::string_view eyebrow,
                         std::string_view headline, std::string_view lead, std::string_view rows);
std::string MailSectionTitle(std::string_view title);
std::string MailFacts(const std::vector<std::pair<std::string, std::string>>& pairs);

// The header picture: a 528 x 220 RGBA PNG drawn at start-up (network nodes around a bolt).
const std::string& HeaderPNG();
// The mail with the header picture appended as inline part "zerv-topo".
Mail WithMailLogo(Mail m);

// The bare address of one mail address ("Name <a@b>" or "a@b"), checked as RFC 5322 allows
// it without the obsolete forms; errors "bitte eine Adresse angeben" and "keine gültige
// E-Mail-Adresse".
Result<std::string> ValidAddress(std::string_view text);

}  // namespace dodive::alert
