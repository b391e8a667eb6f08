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
#include "clock/clock.h"

namespace dodive::alert {

// Every text of the mails to end users in one language. The step lists, SafariNote,
// BundleNote and the binding sentences are HTML; everything else is escaped where it is placed.
// "%s" marks the one argument a text is formatted with (FormatCopy).
struct MailCopy {
  std::string HTMLLang;
  std::string TimeFmt;  // "de", "en" or "zh": the layout of FormatMailTime
  std::string Footer;
  std::string Colon;
  std::string Sep;
  std::string EnrollSubject;
  std::string EnrollEyebrow;
  std::string EnrollHeadline;
  std::string EnrollLead;
  std::string FactHosts;
  std::string FactValid;
  std::string FactLinkExpires;
  std::string Unlimited;
  std::vector<std::string> StepsIOS;
  std::vector<std::string> StepsMac;
  std::vector<std::string> StepsAndroid;
  std::vector<std::string> StepsWindows;
  std::vector<std::string> StepsOther;
  std::string ClosingP12;
  std::string ClosingProfile;
  std::string QRTitle;
  std::string QRAlt;
  std::string QRHint;
  std::string AccountTitle;
  std::string AccEmail;
  std::string AccServer;
  std::string AccUser;
  std::string AccDomain;
  std::string AccPwNote;
  std::string AccPwText;
  std::string GuideLink;
  std::string GuideSuffix;
  std::string Button;
  std::string HowTitle;
  std::string Overview;
  std::string FallbackLink;
  std::string TextOpen;
  std::string TextGuide;
  std::string Once;
  std::string BindWindows;
  std::string BindDevice;
  std::string SafariNote;
  std::string PwSubject;
  std::string PwEyebrow;
  std::string PwHeadline;
  std::string PwLead;
  std::string PwTextAsk;
  std::string PwNote;
  std::string PwTextNote;
  std::string BundleSubject;
  std::string BundleEyebrow;
  std::string BundleHeadline;
  std::string BundleLead;
  std::string BundleSection;
  std::string BundleGuide;
  std::string BundleProfile;
  std::string BundleCert;
  std::string BundleOpenOn;
  std::string BundleNote;
  std::string BundleTextOpen;
  std::string BundleTextGuide;
  std::string BundleTextFoot;
};

// " EN " -> "en", "Zh" -> "zh"; everything else (also "de-DE", "zh-Hans", "") -> "de".
std::string MailLang(std::string_view code);
// The text set of MailLang(code).
const MailCopy& MailTexts(std::string_view code);
// A text with its one "%s" replaced by `arg` unchanged.
std::string FormatCopy(std::string_view text, std::string_view arg);
// The time in the host's zone, in the language's layout: "05.03.2026, 09:07",
// "5 Mar 2026, 09:07", "2026年3月5日 09:07".
std::string FormatMailTime(clock::TimePoint t, std::string_view code);
// SafariNote and the like without their <strong>/<em> tags (plain-text part).
std::string StripEmphasis(std::string_view html);

// The font family every text cell of the mails names (the monospace box and the Outlook-only
// parts excepted).
inline constexpr const char* kMailSans =
    "-apple-system,BlinkMacSystemFont,'Segoe UI',Roboto,'Helvetica Neue',Arial,'PingFang SC',"
    "'Microsoft YaHei',sans-serif";

// & ' < > " as entities.
std::string Esc(std::string_view s);
// One spacer row of the given height.
std::string Spacer(int h);
// A rounded 600-px box; `border` may be empty.
std::string RoundBox(std::string_view bg, std::string_view border, std::string_view inner);
// The whole document. Eyebrow, headline and title are escaped; lead and rows go in unchanged.
std::string MailPageLang(std::string_view lang, std::string_view title, std::string_view eyebrow,
                         std::string_view headline, std::string_view lead, std::string_view rows);
// The same with language "de" (the SMTP test mail).
std::string MailPage(std::string_view title, std::string_view eyebrow, std::string_view headline,
                     std::string_view lead, std::string_view rows);
std::string MailSectionTitle(std::string_view title);
std::string MailFacts(const std::vector<std::pair<std::string, std::string>>& pairs);
// Row blocks; their HTML arguments go in unchanged.
std::string MailText(std::string_view html);
std::string MailMonoHTML(std::string_view html);
std::string MailMonoBox(std::string_view text);
std::string MailNote(std::string_view html);
std::string MailSteps(const std::vector<std::string>& steps);
// One anchor (not a row) whose visible text breaks after the last "/" of the URL.
std::string SplitLink(std::string_view url);
std::string MailButton(std::string_view label, std::string_view url);
// The sentence that says the link works once and binds to the first device (HTML with the
// "once" part in <strong> when bold; plain otherwise).
std::string BindingNote(std::string_view platform, bool bold, std::string_view lang);

// The header picture: a 528 x 220 RGBA PNG drawn at start-up (network nodes around a bolt).
const std::string& HeaderPNG();
// The mail with the header picture appended as inline part "zerv-topo".
Mail WithMailLogo(Mail m);

// The bare address of one mail address ("Name <a@b>" or "a@b"), checked as RFC 5322 allows
// it without the obsolete forms; errors "bitte eine Adresse angeben" and "keine gültige
// E-Mail-Adresse".
Result<std::string> ValidAddress(std::string_view text);

}  // namespace dodive::alert
