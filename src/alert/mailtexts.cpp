// The texts of the mails to end users in German, English and Chinese, the language rules and
// the time layout of the mails.
#include <ctime>
#include <map>

#include <fmt/format.h>

#include "alert/mailkit.h"
#include "textfmt/textfmt.h"

namespace dodive::alert {

namespace {

// Fills the row for "de", which also serves each code MailLang does not recognise. MailCopy sets
// no defaults, so a field added to the struct but left out here stays an empty string or list and
// nothing reports it; German, English and Chinese have to be extended together. Long sentences are
// split into adjacent literals that the compiler joins as they stand, so the space before a
// closing quote is part of the text.
MailCopy German() {
  MailCopy t;
  t.HTMLLang = "de";
  t.TimeFmt = "de";
  t.Footer = "Diese Nachricht wurde von DODI-VE erzeugt. Antworten darauf liest niemand.";
  // The space after the colon belongs to the text, because the Chinese set uses a full-width colon
  // without one. Code that joins a label and its value should take Colon as it is and add no
  // space.
  t.Colon = ": ";
  t.Sep = " ";
  // FormatCopy fills the first "%s" only, so a text may hold one placeholder and no more. With the
  // argument "iPad" this becomes "Zugang einrichten: iPad".
  t.EnrollSubject = "Zugang einrichten: %s";
  t.EnrollEyebrow = "Gerätezugang";
  t.EnrollHeadline = "Zugang für %s";
  t.EnrollLead =
      "Damit kommt dieses Gerät auch von unterwegs an die freigegebenen Dienste — dort, wo keine "
      "feste IP-Adresse hilft.";
  t.FactHosts = "Gilt für";
  t.FactValid = "Gültig bis";
  t.FactLinkExpires = "Link läuft ab";
  t.Unlimited = "unbegrenzt";
  // The entries are HTML, so a literal "&" or "<" has to be written as an entity here. The first
  // step speaks of the button above, which holds only while the mail places the button before the
  // steps; that applies to each of the step lists.
  t.StepsIOS = {
      "Den Knopf oben <strong>auf dem iPhone</strong> antippen. Öffnet sich Chrome, den Link "
      "kopieren und in <strong>Safari</strong> einfügen — Chrome kann kein Profil laden.",
      "Oben erscheint <em>Profil geladen</em> — antippen und <em>Installieren</em> wählen.",
      "Den Gerätecode und danach das Kennwort des <strong>Postfachs</strong> eingeben."};
  t.StepsMac = {
      "Den Knopf oben <strong>auf dem Mac</strong> öffnen — das Profil landet in den Downloads.",
      "Das geladene Profil doppelklicken und unter <em>Systemeinstellungen → Allgemein → "
      "Geräteverwaltung</em> <em>Installieren</em> wählen.",
      "Das Kennwort des <strong>Postfachs</strong> eingeben — Mail richtet das Konto danach "
      "selbst ein."};
  // The last step here, as in StepsWindows and StepsOther, points to the password in the second
  // message and so agrees with ClosingP12. The iOS and Mac lists end with the mailbox password and
  // agree with ClosingProfile. Moving a platform from one kind of file to the other means changing
  // its steps and its closing sentence together.
  t.StepsAndroid = {
      "Den Knopf oben <strong>auf dem Gerät</strong> antippen.",
      "Die geladene Datei über <em>Einstellungen → Sicherheit → Zertifikat installieren</em> "
      "hinzufügen.",
      "Das Kennwort aus der zweiten Nachricht eingeben."};
  t.StepsWindows = {
      "Den Knopf oben <strong>auf dem PC</strong> anklicken.",
      "Die geladene Datei doppelklicken — der Zertifikatimport-Assistent öffnet sich; "
      "<em>Aktueller Benutzer</em> genügt.",
      "Das Kennwort aus der zweiten Nachricht eingeben und den Assistenten abschließen."};
  t.StepsOther = {"Den Knopf oben <strong>auf dem Gerät</strong> öffnen.",
                  "Die geladene Datei dem Zertifikatsspeicher hinzufügen.",
                  "Das Kennwort aus der zweiten Nachricht eingeben."};
  t.ClosingP12 = "Das Kennwort für die Installation kommt in einer zweiten Nachricht.";
  t.ClosingProfile =
      "Das Kennwort bringt das Profil mit — gefragt wird nur nach dem des Postfachs.";
  t.QRTitle = "Oder mit dem Handy scannen";
  t.QRAlt = "QR-Code";
  t.QRHint = "Mit der Kamera des Geräts scannen — der Link öffnet sich dort direkt.";
  t.AccountTitle = "Kontodaten fürs Mailprogramm";
  t.AccEmail = "E-Mail-Adresse";
  t.AccServer = "Server";
  t.AccUser = "Benutzername";
  t.AccDomain = "Domäne";
  // A statement about the whole set of messages, not just this one: it becomes false as soon as
  // some mail carries the mailbox password. AccPwText is the shorter wording without that claim.
  t.AccPwNote =
      "Das Kennwort ist das gewohnte des Postfachs — es steht in keiner dieser Nachrichten.";
  t.AccPwText = "Kennwort: das gewohnte des Postfachs.";
  t.GuideLink = "Ausführliche Anleitung öffnen";
  // Starts with its own space and dash, so it reads on directly from the GuideLink text with
  // nothing put between them.
  t.GuideSuffix = " — mit allen Schritten für dieses Gerät.";
  t.Button = "Jetzt einrichten";
  t.HowTitle = "So geht es";
  t.Overview = "Im Überblick";
  t.FallbackLink =
      "Falls der Knopf nicht funktioniert, diese Adresse im Browser des Geräts öffnen:";
  t.TextOpen = "Diesen Link auf dem Gerät selbst öffnen, solange es im internen Netz ist:";
  t.TextGuide = "Ausführliche Anleitung: ";
  // Goes into the "%s" of BindWindows and BindDevice, so it must fit the grammar of both
  // sentences: "Der Link gilt einmal und bindet sich ...". It is kept apart from them so that this
  // part alone can be set in bold.
  t.Once = "einmal";
  t.BindWindows = "Der Link gilt %s und bindet sich an den ersten Rechner, der ihn öffnet.";
  t.BindDevice =
      "Der Link gilt %s und bindet sich an das erste Gerät, das ihn öffnet. Wird er am Rechner "
      "geöffnet, zeigt die Seite dort einen QR-Code fürs Handy.";
  // Limit the markup to bare strong and em tags. StripEmphasis removes exactly those, and another
  // tag, or one with attributes, would show up as raw markup in the plain-text part.
  t.SafariNote =
      "Auf iPhone und iPad den Link in <strong>Safari</strong> öffnen — Chrome kann dort kein "
      "Profil laden.";
  t.PwSubject = "Kennwort: %s";
  t.PwEyebrow = "Installationskennwort";
  t.PwHeadline = "Kennwort für %s";
  t.PwLead = "Beim Installieren fragt das Gerät danach.";
  t.PwTextAsk = "Beim Installieren fragt das Gerät danach:";
  // Tells the reader that link and password travel in separate mails. Adding the link to the
  // password mail would make this note and PwTextNote untrue.
  t.PwNote = "Der Einrichtungslink steht bewusst nicht in dieser Nachricht — er kam getrennt.";
  t.PwTextNote = "Der Einrichtungslink steht bewusst nicht in dieser Nachricht.";
  t.BundleSubject = "Ihre Zugänge einrichten";
  t.BundleEyebrow = "Gerätezugänge";
  t.BundleHeadline = "Zugänge für %s";
  t.BundleLead =
      "Für jedes Gerät ein eigener Zugang — damit Mail und Dienste auch von unterwegs "
      "funktionieren, ohne VPN.";
  t.BundleSection = "Ein Link je Gerät";
  t.BundleGuide = "Anleitung";
  t.BundleProfile = "Profil — richtet auch das Postfach ein";
  t.BundleCert = "Zertifikat — das Kennwort fordert die Seite bei Bedarf an";
  // The fixed article "dem" needs a masculine or neuter device name as argument, such as "iPhone"
  // or "Mac"; a feminine noun would read wrongly. The English and Chinese texts have no such
  // limit.
  t.BundleOpenOn = "Auf dem %s öffnen";
  t.BundleNote =
      "Jeden Link <strong>auf dem jeweiligen Gerät</strong> öffnen — er gilt einmal und bindet "
      "sich an das erste Gerät, das ihn öffnet. Am Rechner geöffnet zeigt die Seite einen "
      "QR-Code fürs Weiterreichen. Kennwörter stehen bewusst nicht in dieser Mail: wo eines "
      "gebraucht wird, lässt es sich auf der Seite anfordern und kommt an dieses Postfach.";
  t.BundleTextOpen = "Jeden Link auf dem jeweiligen Gerät öffnen:";
  t.BundleTextGuide = "Anleitung: ";
  // Plain text with its line breaks built in, including the one at the end, so a changed sentence
  // has to be wrapped again by hand.
  t.BundleTextFoot =
      "Jeder Link gilt einmal und bindet sich an das erste Gerät.\n"
      "Kennwörter stehen nicht in dieser Mail — wo eines gebraucht wird,\n"
      "lässt es sich auf der Einrichtungsseite anfordern.\n";
  return t;
}

// The row for "en". Each "%s" must stay in the same fields as in the German set, since the calling
// code formats a field without knowing the language; a text that lost its placeholder would
// silently drop the argument.
MailCopy English() {
  MailCopy t;
  t.HTMLLang = "en";
  t.TimeFmt = "en";
  t.Footer = "This message was generated by DODI-VE. Replies are not read.";
  t.Colon = ": ";
  t.Sep = " ";
  t.EnrollSubject = "Set up access: %s";
  t.EnrollEyebrow = "Device access";
  t.EnrollHeadline = "Access for %s";
  t.EnrollLead =
      "This lets the device reach the shared services from anywhere — where no fixed IP "
      "address helps.";
  t.FactHosts = "Valid for";
  t.FactValid = "Valid until";
  t.FactLinkExpires = "Link expires";
  t.Unlimited = "unlimited";
  t.StepsIOS = {
      "Tap the button above <strong>on the iPhone</strong>. If Chrome opens, copy the link and "
      "paste it into <strong>Safari</strong> — Chrome cannot load profiles.",
      "<em>Profile Downloaded</em> appears at the top — tap it and choose <em>Install</em>.",
      "Enter the device passcode and then the password of the <strong>mailbox</strong>."};
  t.StepsMac = {
      "Open the button above <strong>on the Mac</strong> — the profile lands in Downloads.",
      "Double-click the downloaded profile and choose <em>Install</em> under <em>System "
      "Settings → General → Device Management</em>.",
      "Enter the password of the <strong>mailbox</strong> — Mail then sets up the account by "
      "itself."};
  t.StepsAndroid = {
      "Tap the button above <strong>on the device</strong>.",
      "Add the downloaded file under <em>Settings → Security → Install certificate</em>.",
      "Enter the password from the second message."};
  t.StepsWindows = {
      "Click the button above <strong>on the PC</strong>.",
      "Double-click the downloaded file — the Certificate Import Wizard opens; <em>Current "
      "User</em> is enough.",
      "Enter the password from the second message and finish the wizard."};
  t.StepsOther = {"Open the button above <strong>on the device</strong>.",
                  "Add the downloaded file to the certificate store.",
                  "Enter the password from the second message."};
  t.ClosingP12 = "The password for the installation comes in a second message.";
  t.ClosingProfile =
      "The profile brings its own password — you are only asked for the mailbox password.";
  t.QRTitle = "Or scan with the phone";
  t.QRAlt = "QR code";
  t.QRHint = "Scan with the device's camera — the link opens right there.";
  t.AccountTitle = "Account details for the mail app";
  t.AccEmail = "Email address";
  t.AccServer = "Server";
  t.AccUser = "User name";
  t.AccDomain = "Domain";
  t.AccPwNote = "The password is the usual one of the mailbox — it is in none of these messages.";
  t.AccPwText = "Password: the usual one of the mailbox.";
  t.GuideLink = "Open the detailed guide";
  t.GuideSuffix = " — with every step for this device.";
  t.Button = "Set up now";
  t.HowTitle = "How it works";
  t.Overview = "At a glance";
  t.FallbackLink = "If the button does not work, open this address in the device's browser:";
  t.TextOpen = "Open this link on the device itself while it is in the internal network:";
  t.TextGuide = "Detailed guide: ";
  t.Once = "once";
  // With Once inserted this reads "The link works once and binds to the first computer that opens
  // it." Rewording Once alone can break this sentence and the next.
  t.BindWindows = "The link works %s and binds to the first computer that opens it.";
  t.BindDevice =
      "The link works %s and binds to the first device that opens it. If it is opened on a "
      "computer, the page there shows a QR code for the phone.";
  t.SafariNote =
      "On iPhone and iPad open the link in <strong>Safari</strong> — Chrome cannot load "
      "profiles there.";
  t.PwSubject = "Password: %s";
  t.PwEyebrow = "Installation password";
  t.PwHeadline = "Password for %s";
  t.PwLead = "The device asks for it during installation.";
  t.PwTextAsk = "The device asks for it during installation:";
  t.PwNote = "The setup link is deliberately not in this message — it came separately.";
  t.PwTextNote = "The setup link is deliberately not in this message.";
  t.BundleSubject = "Set up your access";
  t.BundleEyebrow = "Device access";
  t.BundleHeadline = "Access for %s";
  t.BundleLead =
      "Each device gets its own access — so mail and services work on the road too, without "
      "VPN.";
  t.BundleSection = "One link per device";
  t.BundleGuide = "Guide";
  t.BundleProfile = "Profile — also sets up the mailbox";
  t.BundleCert = "Certificate — the page requests the password when needed";
  // No article before the placeholder, unlike the German text, so the argument follows directly:
  // "Open on iPhone".
  t.BundleOpenOn = "Open on %s";
  t.BundleNote =
      "Open each link <strong>on the device it is meant for</strong> — it works once and binds "
      "to the first device that opens it. Opened on a computer, the page shows a QR code to "
      "pass it on. Passwords are deliberately not in this mail: where one is needed, you can "
      "request it on the page and it comes to this mailbox.";
  t.BundleTextOpen = "Open each link on the device it is meant for:";
  t.BundleTextGuide = "Guide: ";
  t.BundleTextFoot =
      "Each link works once and binds to the first device that opens it.\n"
      "Passwords are not in this mail — where one is needed,\n"
      "you can request it on the setup page.\n";
  return t;
}

// The row for "zh". Word order differs from the other two sets, so a placeholder may open the
// text, as in EnrollHeadline; callers therefore have to format the whole sentence and cannot
// append the argument to a prefix.
MailCopy Chinese() {
  MailCopy t;
  // A more precise tag than the lookup key "zh". It must not be fed back into MailTexts or
  // FormatMailTime: MailLang accepts only the bare "zh" and would turn this value into "de".
  t.HTMLLang = "zh-Hans";
  t.TimeFmt = "zh";
  t.Footer = "此邮件由 DODI-VE 自动生成，请勿回复。";
  t.Colon = "：";
  // Empty, where German and English have a space, so code that joins pieces with Sep must cope
  // with a separator of length zero.
  t.Sep = "";
  t.EnrollSubject = "设置访问权限：%s";
  t.EnrollEyebrow = "设备访问";
  t.EnrollHeadline = "%s 的访问权限";
  t.EnrollLead = "这样该设备在外出时也能访问已开放的服务——在没有固定 IP 地址可用的地方。";
  t.FactHosts = "适用于";
  t.FactValid = "有效期至";
  t.FactLinkExpires = "链接过期时间";
  t.Unlimited = "无限期";
  t.StepsIOS = {
      "<strong>在 iPhone 上</strong>点按上方按钮。如果打开的是 Chrome，请复制链接并粘贴到 "
      "<strong>Safari</strong> 中——Chrome 无法加载描述文件。",
      "顶部会出现<em>已下载描述文件</em>——点按它并选择<em>安装</em>。",
      "输入设备密码，然后输入<strong>邮箱</strong>的密码。"};
  t.StepsMac = {"<strong>在 Mac 上</strong>打开上方按钮——描述文件会保存到“下载”文件夹。",
                "双击下载的描述文件，并在<em>系统设置 → 通用 → 设备管理</em>中选择<em>安装</em>。",
                "输入<strong>邮箱</strong>的密码——“邮件”随后会自动设置账户。"};
  t.StepsAndroid = {"<strong>在设备上</strong>点按上方按钮。",
                    "通过<em>设置 → 安全 → 安装证书</em>添加下载的文件。",
                    "输入第二封邮件中的密码。"};
  t.StepsWindows = {"<strong>在电脑上</strong>点击上方按钮。",
                    "双击下载的文件——证书导入向导会打开；选择<em>当前用户</em>即可。",
                    "输入第二封邮件中的密码并完成向导。"};
  t.StepsOther = {"<strong>在设备上</strong>打开上方按钮。", "将下载的文件添加到证书存储中。",
                  "输入第二封邮件中的密码。"};
  t.ClosingP12 = "安装所需的密码会在第二封邮件中发送。";
  t.ClosingProfile = "描述文件自带密码——只会询问邮箱的密码。";
  t.QRTitle = "或用手机扫描";
  t.QRAlt = "二维码";
  t.QRHint = "用设备的相机扫描——链接会直接在设备上打开。";
  t.AccountTitle = "邮件应用的账户信息";
  t.AccEmail = "电子邮件地址";
  t.AccServer = "服务器";
  t.AccUser = "用户名";
  t.AccDomain = "域";
  t.AccPwNote = "密码就是邮箱的常用密码——它不在任何一封邮件中。";
  t.AccPwText = "密码：邮箱的常用密码。";
  t.GuideLink = "打开详细指南";
  t.GuideSuffix = "——包含此设备的全部步骤。";
  t.Button = "立即设置";
  t.HowTitle = "操作步骤";
  t.Overview = "概览";
  t.FallbackLink = "如果按钮无法使用，请在设备的浏览器中打开此地址：";
  t.TextOpen = "请在设备本身处于内部网络时打开此链接：";
  t.TextGuide = "详细指南：";
  // A whole verb phrase rather than one word, because the binding sentences have no verb before
  // the placeholder: "该链接" plus this plus "，并会绑定到...".
  t.Once = "只能使用一次";
  t.BindWindows = "该链接%s，并会绑定到首次打开它的电脑。";
  t.BindDevice =
      "该链接%s，并会绑定到首次打开它的设备。如果在电脑上打开，页面会显示一个供手机扫描的二维码。";
  t.SafariNote =
      "在 iPhone 和 iPad 上请用 <strong>Safari</strong> 打开链接——Chrome 无法在那里加载描述文件。";
  t.PwSubject = "密码：%s";
  t.PwEyebrow = "安装密码";
  t.PwHeadline = "%s 的密码";
  t.PwLead = "安装时设备会要求输入此密码。";
  t.PwTextAsk = "安装时设备会要求输入此密码：";
  t.PwNote = "设置链接有意不包含在此邮件中——它已单独发送。";
  t.PwTextNote = "设置链接有意不包含在此邮件中。";
  t.BundleSubject = "设置您的访问权限";
  t.BundleEyebrow = "设备访问";
  t.BundleHeadline = "%s 的访问权限";
  t.BundleLead = "每台设备都有自己的访问权限——这样邮件和服务在外出时也能使用，无需 VPN。";
  t.BundleSection = "每台设备一个链接";
  t.BundleGuide = "指南";
  t.BundleProfile = "描述文件——同时设置邮箱";
  t.BundleCert = "证书——页面会在需要时申请密码";
  t.BundleOpenOn = "在 %s 上打开";
  // The pieces join without a gap, so "上" and "申请" on separate source lines still read as "上申请". A
  // space added at a line end, as the other languages need, would be visible in the sentence.
  t.BundleNote =
      "请<strong>在对应的设备上</strong>打开每个链接——它只能使用一次，并会绑定到首次打开它的设备。"
      "在电脑上打开时，页面会显示一个用于转交的二维码。密码有意不包含在此邮件中：如需密码，可在页面"
      "上"
      "申请，它会发送到此邮箱。";
  t.BundleTextOpen = "请在对应的设备上打开每个链接：";
  t.BundleTextGuide = "指南：";
  // Two lines here against three in German and English; layout code cannot count on a fixed number
  // of lines.
  t.BundleTextFoot =
      "每个链接只能使用一次，并会绑定到首次打开它的设备。\n"
      "本邮件不包含密码；如需密码，可在设置页面上申请。\n";
  return t;
}

}  // namespace

// Trims and lowercases first, then compares the whole code, so a region suffix is not cut off:
// "en-US" gives "de", not "en". The result is one of the three keys of the table in MailTexts, and
// a new language has to be added in both places.
std::string MailLang(std::string_view code) {
  std::string c = textfmt::AsciiLower(textfmt::TrimSpace(code));
  return c == "en" || c == "zh" ? c : "de";
}

// The reference points into a function-local static, so callers may keep it without copying. Its
// first use builds the three sets, and the language guarantees that this happens once even when
// several threads arrive together.
const MailCopy& MailTexts(std::string_view code) {
  // Filled once, read-only afterwards.
  static const std::map<std::string, MailCopy, std::less<>> table = {
      {"de", German()}, {"en", English()}, {"zh", Chinese()}};
  auto it = table.find(MailLang(code));
  // MailLang yields only keys present in the table, so the German fallback matters only if a code
  // is added there without a row here.
  return it == table.end() ? table.at("de") : it->second;
}

// Plain substitution, not printf: "%%" and other conversions have no meaning. The argument is not
// searched, so a device name that itself contains "%s" comes out as typed. Nothing is escaped
// either; for an HTML text the caller has to pass an argument that is already fit for HTML.
std::string FormatCopy(std::string_view text, std::string_view arg) {
  auto pos = text.find("%s");
  if (pos == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, pos));
  out += arg;
  // Skips the two characters of the placeholder. For "Access for %s" pos is 11 and substr(13)
  // starts exactly at the end, which is allowed and yields an empty tail.
  out += text.substr(pos + 2);
  return out;
}

// Builds the text from the broken-down local time instead of strftime, so the process locale has
// no influence on month names or order. Seconds are dropped, not rounded: 09:07:59 shows as 09:07.
std::string FormatMailTime(clock::TimePoint t, std::string_view code) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  // Chooses by TimeFmt, not by HTMLLang or the raw code, so the unknown codes that get German
  // texts get the German layout as well.
  const std::string& layout = MailTexts(code).TimeFmt;
  if (layout == "en") {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // tm_mon counts from 0 and so indexes the array directly, while tm_year counts from 1900:
    // tm_mon 10 and tm_year 126 give "Nov" and 2026. The day is not padded.
    return fmt::format("{} {} {}, {:02}:{:02}", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
                       tm.tm_hour, tm.tm_min);
  }
  if (layout == "zh") {
    // Here the month is a number, so tm_mon needs the +1. Month and day stay unpadded, while hour
    // and minute keep two digits.
    return fmt::format("{}年{}月{}日 {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min);
  }
  // The layout for "de" and for a TimeFmt without a branch above. Day and month are padded to two
  // digits: tm_mday 7 and tm_mon 10 become "07.11.".
  return fmt::format("{:02}.{:02}.{}, {:02}:{:02}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                     tm.tm_hour, tm.tm_min);
}

// Removes only these four spellings, in lower case and without attributes. Entities are not
// decoded, so an "&amp;" in the text would reach the plain-text part unchanged.
std::string StripEmphasis(std::string_view html) {
  std::string out(html);
  for (std::string_view tag : {"<strong>", "</strong>", "<em>", "</em>"}) {
    // Searches from the start again after each removal, until the tag is gone. Every pass shortens
    // the string, so the loop ends.
    for (size_t p; (p = out.find(tag)) != std::string::npos;) out.erase(p, tag.size());
  }
  return out;
}

}  // namespace dodive::alert
