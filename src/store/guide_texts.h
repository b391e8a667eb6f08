// The texts of the guides that every new database starts with, in every version that the
// migrations wrote. German is the source; English and Chinese are translations. The texts
// keep to the light markup of the guide pages and contain neither a semicolon nor two dashes
// in a row, so that any statement splitter cuts the migrations correctly.
#pragma once

namespace dodive::store::guidetext {

// ---- Android, first for the Nine mail app (later rewritten for Gmail) ----
inline constexpr const char* kAndroidNineTitle =
    "Android: Zertifikat installieren und mit Nine nutzen";
// Localized() takes a translated title and its text as a pair, so this title reaches a reader just
// when the English body of the same guide is filled as well. If either of the two is blank, German
// is shown for both.
inline constexpr const char* kAndroidNineTitleEN =
    "Android: install the certificate and use it with Nine";
// The fullwidth colon takes three bytes in UTF-8, as the Chinese characters do, so a byte count or
// a cut by bytes does not match the visible characters of this title.
inline constexpr const char* kAndroidNineTitleZH = "Android：安装证书并在 Nine 中使用";

// The raw string begins right after its opening parenthesis and ends right after the last
// sentence, so the text has no leading or trailing line break. The line breaks inside it are
// content: blank lines part the sections, and each numbered list starts again at 1. A closing
// parenthesis directly followed by an ASCII double quote would end the literal early.
inline constexpr const char* kAndroidNineBody =
    R"(Sie haben zwei Mails bekommen: die erste mit dem Link zu Ihrem Zertifikat, die zweite mit dem Import-Passwort.

## Zertifikat installieren
1. Den Link aus der ersten Mail auf dem Android-Gerät öffnen und die Datei herunterladen.
2. **Einstellungen** öffnen und nach **Zertifikat installieren** suchen.
3. **VPN- und App-Nutzerzertifikat** wählen, nicht WLAN- oder CA-Zertifikat.
4. Die heruntergeladene Datei wählen und das Import-Passwort aus der zweiten Mail eingeben.
5. Einen Namen vergeben, zum Beispiel Firmenmail.

## Nine einrichten
1. Nine aus dem Play Store installieren und öffnen.
2. **Exchange ActiveSync** wählen und Mailadresse und Passwort des Postfachs eingeben.
3. Bei **Client-Zertifikat** das eben installierte Zertifikat wählen.

## Hinweise
- Das Zertifikat ist nur die Eintrittskarte am Proxy. Ihr Mailpasswort bleibt dasselbe.
- Im Firmennetz wird das Zertifikat nicht gebraucht.)";

// Follows the German text item by item: five steps for the certificate, three for the app, two
// notes. With equal numbering in the three languages, "step 3" means the same action whatever
// language a user reads.
inline constexpr const char* kAndroidNineBodyEN =
    R"(You have received two mails: the first with the link to your certificate, the second with the import password.

## Install the certificate
1. Open the link from the first mail on your Android device and download the file.
2. Open **Settings** and search for **Install certificate**.
3. Choose **VPN and app user certificate**, not Wi-Fi or CA certificate.
4. Pick the downloaded file and enter the import password from the second mail.
5. Give it a name, for example Company mail.

## Set up Nine
1. Install Nine from the Play Store and open it.
2. Choose **Exchange ActiveSync** and enter the mail address and password of your mailbox.
3. Under **Client certificate** pick the certificate you just installed.

## Notes
- The certificate is only your ticket through the proxy. Your mail password stays the same.
- Inside the company network the certificate is not needed.)";

// The example name stands in curly quotation marks. They are characters of their own, different
// from the ASCII double quote that helps to end a raw string, so they may even follow a
// parenthesis. The bold marks touch the neighbouring characters without a space, so the markup has
// to be recognised in the middle of a run of text.
inline constexpr const char* kAndroidNineBodyZH =
    R"(您收到了两封邮件：第一封包含证书链接，第二封包含导入密码。

## 安装证书
1. 在 Android 设备上打开第一封邮件中的链接并下载文件。
2. 打开**设置**，搜索**安装证书**。
3. 选择**VPN 和应用用户证书**，不要选择 WLAN 证书或 CA 证书。
4. 选择下载的文件，并输入第二封邮件中的导入密码。
5. 为证书命名，例如“公司邮箱”。

## 设置 Nine
1. 从 Play 商店安装并打开 Nine。
2. 选择**Exchange ActiveSync**，输入邮箱地址和邮箱密码。
3. 在**客户端证书**处选择刚安装的证书。

## 提示
- 证书只是通过代理的凭证，您的邮箱密码保持不变。
- 在公司网络内不需要证书。)";

// ---- Android for Gmail ----
inline constexpr const char* kAndroidGmailTitle =
    "Android: Zertifikat installieren und mit Gmail nutzen";
// Differs from the English Nine title in the app name alone. ListGuides() sorts by the German
// title, so the wording here has no influence on the place of the guide in the list.
inline constexpr const char* kAndroidGmailTitleEN =
    "Android: install the certificate and use it with Gmail";
// The Latin app name is set off by spaces from the Chinese characters, while the fullwidth colon
// after Android needs none because it brings its own white space.
inline constexpr const char* kAndroidGmailTitleZH = "Android：安装证书并在 Gmail 中使用";

// In the certificate part this differs from the Nine text in step 3 alone, which now sets both
// wrong choices in bold. The mailbox part has five steps instead of three, as the account is set
// up by hand and the server has to be typed in. The notes gain a quick test that needs no mail
// app: a browser that asks for the certificate shows that it is installed.
inline constexpr const char* kAndroidGmailBody =
    R"(Sie haben zwei Mails bekommen: die erste mit dem Link zu Ihrem Zertifikat, die zweite mit dem Import-Passwort.

## Zertifikat installieren
1. Den Link aus der ersten Mail auf dem Android-Gerät öffnen und die Datei herunterladen.
2. **Einstellungen** öffnen und nach **Zertifikat installieren** suchen.
3. **VPN- und App-Nutzerzertifikat** wählen. Nicht **WLAN-Zertifikat** und nicht **CA-Zertifikat**.
4. Die heruntergeladene Datei wählen und das Import-Passwort aus der zweiten Mail eingeben.
5. Einen Namen vergeben, zum Beispiel Firmenmail.

## Postfach in Gmail hinzufügen
1. Gmail öffnen, auf das Profilbild oben rechts tippen und **Weiteres Konto hinzufügen** wählen.
2. **Exchange und Office 365** wählen.
3. Die Mailadresse eingeben und **Manuell einrichten** tippen.
4. Server, Anmeldename und Passwort des Postfachs eingeben.
5. Bei **Clientzertifikat** das eben installierte Zertifikat wählen und bestätigen.

## Hinweise
- Das Zertifikat ist nur die Eintrittskarte am Proxy. Ihr Mailpasswort bleibt dasselbe.
- Im Firmennetz wird das Zertifikat nicht gebraucht, nur unterwegs.
- Schneller Test: die Webmail im Browser des Geräts öffnen. Fragt der Browser nach dem Zertifikat, ist es richtig installiert.)";

// Step 4 of the first list and step 4 of the second ask for different secrets: the import password
// opens the downloaded file, the mailbox password logs in to the mail account. Any rewording has
// to keep the two apart, also from the note that the mail password stays the same.
inline constexpr const char* kAndroidGmailBodyEN =
    R"(You have received two mails: the first with the link to your certificate, the second with the import password.

## Install the certificate
1. Open the link from the first mail on your Android device and download the file.
2. Open **Settings** and search for **Install certificate**.
3. Choose **VPN and app user certificate**. Not **Wi-Fi certificate** and not **CA certificate**.
4. Pick the downloaded file and enter the import password from the second mail.
5. Give it a name, for example Company mail.

## Add the mailbox in Gmail
1. Open Gmail, tap your profile picture at the top right and choose **Add another account**.
2. Choose **Exchange and Office 365**.
3. Enter your mail address and tap **Manual setup**.
4. Enter the server, the login name and the password of your mailbox.
5. Under **Client certificate** pick the certificate you just installed and confirm.

## Notes
- The certificate is only your ticket through the proxy. Your mail password stays the same.
- Inside the company network the certificate is not needed, only on the road.
- Quick test: open the web mail in the browser of the device. If the browser asks for the certificate, it is installed correctly.)";

// The sentences use fullwidth punctuation, but the markup itself stays ASCII: the hash signs, the
// asterisks, the digit with its full stop and the dash of a list item. A fullwidth form of one of
// these is a different character and would be shown as ordinary text.
inline constexpr const char* kAndroidGmailBodyZH =
    R"(您收到了两封邮件：第一封包含证书链接，第二封包含导入密码。

## 安装证书
1. 在 Android 设备上打开第一封邮件中的链接并下载文件。
2. 打开**设置**，搜索**安装证书**。
3. 选择**VPN 和应用用户证书**。不要选择**WLAN 证书**，也不要选择**CA 证书**。
4. 选择下载的文件，并输入第二封邮件中的导入密码。
5. 为证书命名，例如“公司邮箱”。

## 在 Gmail 中添加邮箱
1. 打开 Gmail，点按右上角的头像，选择**添加其他帐号**。
2. 选择**Exchange 和 Office 365**。
3. 输入邮箱地址，然后点按**手动设置**。
4. 输入服务器、登录名和邮箱密码。
5. 在**客户端证书**处选择刚安装的证书并确认。

## 提示
- 证书只是通过代理的凭证，您的邮箱密码保持不变。
- 在公司网络内不需要证书，只有在外部网络才需要。
- 快速测试：在设备的浏览器中打开网页邮箱。如果浏览器要求选择证书，说明证书已正确安装。)";

// ---- iPhone and iPad ----
inline constexpr const char* kIOSTitle = "iPhone & iPad: Profil installieren";
// The ampersand is stored as a plain character. Written as an HTML entity it would bring a
// semicolon into the text and break the rule at the top of this file, so any escaping belongs to
// the output.
inline constexpr const char* kIOSTitleEN = "iPhone & iPad: install the profile";
// Uses the same Chinese term for the profile as the headings and steps of the body, so a change of
// the term has to be made in both.
inline constexpr const char* kIOSTitleZH = "iPhone 和 iPad：安装描述文件";

// Speaks of one mail and of no import password, unlike the Android and Windows texts, because the
// profile carries the certificate and the mailbox settings together. The line "## Installation"
// equals kIOSStepsHeading and occurs once, which makes it a unique mark for the place in front of
// the first step.
inline constexpr const char* kIOSBody =
    R"(Sie haben eine Mail mit einem Link zu Ihrem Konfigurationsprofil bekommen. Das Profil enthält Ihr Gerätezertifikat und die Einstellungen für Ihr Postfach.

## Installation
1. Den Link aus der Mail auf dem iPhone oder iPad öffnen und **Zulassen** tippen, wenn das Gerät fragt, ob ein Konfigurationsprofil geladen werden darf.
2. **Einstellungen** öffnen. Oben erscheint **Profil geladen**. Darauf tippen.
3. **Installieren** tippen und den Gerätecode eingeben.
4. Wenn nach dem Passwort des Postfachs gefragt wird, das Mailpasswort eingeben.
5. Mit **Fertig** abschließen. Die Mail-App richtet das Postfach danach selbst ein.

## Das Profil erscheint nicht
- Unter **Einstellungen > Allgemein > VPN und Geräteverwaltung** nachsehen.
- Ein geladenes Profil verfällt nach einigen Minuten. Dann den Link erneut öffnen.

## Vom Computer aus
Wurde der Link am Computer geöffnet, zeigt die Seite einen QR-Code. Den Code mit der Kamera des iPhones scannen, dann geht es dort weiter.

## Ist das Profil echt?
Ein grünes **Überprüft** bei der Installation zeigt, dass das Profil von Ihrer Firma signiert ist.)";

// The steps are bound by time: a downloaded profile waits in Settings for a few minutes, so steps
// 2 and 3 have to follow soon after step 1, and a late reader starts again with the link. That is
// why the section on the missing profile names both the place to look and the expiry.
inline constexpr const char* kIOSBodyEN =
    R"(You have received a mail with a link to your configuration profile. The profile holds your device certificate and the settings of your mailbox.

## Installation
1. Open the link from the mail on your iPhone or iPad and tap **Allow** when the device asks whether a configuration profile may be downloaded.
2. Open **Settings**. **Profile Downloaded** appears at the top. Tap it.
3. Tap **Install** and enter the device passcode.
4. When asked for the password of the mailbox, enter your mail password.
5. Finish with **Done**. The Mail app then sets up the mailbox by itself.

## The profile does not show up
- Look under **Settings > General > VPN & Device Management**.
- A downloaded profile expires after a few minutes. Then open the link again.

## From a computer
If you opened the link on a computer, the page shows a QR code. Scan it with the camera of the iPhone and carry on there.

## Is the profile genuine?
A green **Verified** during the installation shows that your company signed the profile.)";

// The Chinese text as first translated, and as revised later.
inline constexpr const char* kIOSBodyZHFirst =
    R"(您收到了一封包含配置描述文件链接的邮件。描述文件包含您的设备证书和邮箱设置。

## 安装步骤
1. 在 iPhone 或 iPad 上打开邮件中的链接，设备询问是否允许下载配置描述文件时点按**允许**。
2. 打开**设置**，顶部会出现**已下载描述文件**，点按它。
3. 点按**安装**并输入设备密码。
4. 如果要求输入邮箱密码，请输入您的邮件密码。
5. 点按**完成**。邮件应用随后会自动设置邮箱。

## 找不到描述文件
- 请查看**设置 > 通用 > VPN 与设备管理**。
- 已下载的描述文件几分钟后会失效，请重新打开链接。

## 从电脑操作
如果在电脑上打开了链接，页面会显示二维码。用 iPhone 的相机扫描二维码，然后在手机上继续。

## 描述文件是否可信？
安装时显示绿色的**已验证**，表示该描述文件由您的公司签名。)";

// Has the same sections, the same five steps and the same two hints as kIOSBodyZHFirst, with
// reworded sentences and a last heading that is no longer a question. The heading above the steps
// is unchanged, so kIOSStepsHeadingZH fits either version.
inline constexpr const char* kIOSBodyZH =
    R"(您收到了一封邮件，其中有一个指向您的配置描述文件的链接。该描述文件包含您的设备证书和邮箱设置。

## 安装步骤
1. 在 iPhone 或 iPad 上打开邮件中的链接。设备询问是否允许下载配置描述文件时，点按**允许**。
2. 打开**设置**应用。顶部会显示**已下载描述文件**，点按该项。
3. 点按**安装**，然后输入设备锁屏密码。
4. 如果系统要求输入邮箱密码，请输入您的邮件密码。
5. 点按**完成**。“邮件”应用会自动完成邮箱设置。

## 找不到描述文件
- 请在**设置 > 通用 > VPN 与设备管理**中查看。
- 已下载的描述文件会在几分钟后失效。失效后请重新打开链接。

## 从电脑开始
如果您在电脑上打开了链接，页面会显示一个二维码。请用 iPhone 的相机扫描该二维码，然后在手机上继续操作。

## 如何确认描述文件可信
安装时如果显示绿色的**已验证**，说明该描述文件由您的公司签名。)";

// The Safari hint put in front of the first step.
inline constexpr const char* kIOSSafariHint =
    "**Wichtig:** Den Link in Safari öffnen, nicht in Chrome oder einer anderen App. Nur aus "
    "Safari heraus gelangt das Profil in die Einstellungen.";
// Two adjacent literals are joined without anything between them, so the space after "hands" is
// what keeps the words apart. The hint contains no line break, so whatever inserts it has to
// supply the breaks around it.
inline constexpr const char* kIOSSafariHintEN =
    "**Important:** open the link in Safari, not in Chrome or any other app. Only Safari hands "
    "the profile over to Settings.";
// The split falls after a Latin word, so the space at the end of the first piece belongs to the
// sentence. The curly quotes around the name of the Settings app need no backslash, as ASCII
// double quotes would in an ordinary literal.
inline constexpr const char* kIOSSafariHintZH =
    "**重要：**请在 Safari 中打开链接，不要使用 Chrome 或其他应用。只有 Safari "
    "才能把描述文件交给“设置”。";
// The hash signs belong to the constant. The bare word also occurs in the last section of kIOSBody
// ("bei der Installation"), so replacing each occurrence of the word would change that sentence
// too.
inline constexpr const char* kIOSStepsHeading = "## Installation";
// Equal to the German heading, since the word is the same in both languages, yet a constant of its
// own, so that one can be reworded without the other. It has to match the line in kIOSBodyEN
// letter for letter, or a text search finds nothing.
inline constexpr const char* kIOSStepsHeadingEN = "## Installation";
// A Chinese body has no line "## Installation", so a search in it needs this heading. It occurs
// once in each of the two Chinese versions.
inline constexpr const char* kIOSStepsHeadingZH = "## 安装步骤";

// ---- Windows ----
inline constexpr const char* kWindowsTitle = "Windows: Zertifikat installieren (Outlook & Browser)";
// Names both programs because the certificate is imported once and the body then turns to each of
// them.
inline constexpr const char* kWindowsTitleEN =
    "Windows: install the certificate (Outlook & browser)";
// The parentheses are fullwidth here. In an ordinary literal either form may stand before the
// closing quote, while a raw string would end at the ASCII pair.
inline constexpr const char* kWindowsTitleZH = "Windows：安装证书（Outlook 和浏览器）";

// The earlier German wording, with five import steps and one check for trouble. It has no English
// or Chinese counterpart: the translations below follow kWindowsBody. A database filled from this
// constant holds exactly these bytes, so even a small edit here makes the two differ.
inline constexpr const char* kWindowsBodyFirst =
    R"(Sie haben zwei Mails bekommen: die erste mit dem Link zu Ihrem Zertifikat, die zweite mit dem Import-Passwort.

## Zertifikat importieren
1. Den Link aus der ersten Mail öffnen und die Datei mit der Endung .p12 speichern.
2. Die Datei doppelt anklicken. Der Zertifikatimport-Assistent startet.
3. Als Speicherort **Aktueller Benutzer** wählen und **Weiter** klicken.
4. Das Import-Passwort aus der zweiten Mail eingeben. Die übrigen Optionen unverändert lassen.
5. **Zertifikatspeicher automatisch auswählen** lassen und mit **Fertig stellen** abschließen.

## Outlook und Browser
1. Outlook ganz schließen und neu starten.
2. Fragt der Browser beim Öffnen der Webmail nach einem Zertifikat, das eben importierte wählen.

## Es klappt nicht
- **certmgr.msc** öffnen und unter **Eigene Zertifikate** nachsehen, ob das Zertifikat dort steht.)";

// Adds two passages to kWindowsBodyFirst: step 6 on the question about the CA certificate, and the
// last check. They belong together, since answering yes in step 6 puts the CA where that check
// looks for it. The constants are pointers, so comparing two of them with == compares addresses.
// To compare the texts, go through std::string_view.
inline constexpr const char* kWindowsBody =
    R"(Sie haben zwei Mails bekommen: die erste mit dem Link zu Ihrem Zertifikat, die zweite mit dem Import-Passwort.

## Zertifikat importieren
1. Den Link aus der ersten Mail öffnen und die Datei mit der Endung .p12 speichern.
2. Die Datei doppelt anklicken. Der Zertifikatimport-Assistent startet.
3. Als Speicherort **Aktueller Benutzer** wählen und **Weiter** klicken.
4. Das Import-Passwort aus der zweiten Mail eingeben. Die übrigen Optionen unverändert lassen.
5. **Zertifikatspeicher automatisch auswählen** lassen und mit **Fertig stellen** abschließen.
6. Fragt Windows, ob ein Zertifikat einer Zertifizierungsstelle installiert werden soll, mit **Ja** antworten. Es ist die Geräte-CA Ihrer Firma, ihr Name steht in der Warnung.

## Outlook und Browser
1. Outlook ganz schließen und neu starten.
2. Fragt der Browser beim Öffnen der Webmail nach einem Zertifikat, das eben importierte wählen.

## Es klappt nicht
- **certmgr.msc** öffnen und unter **Eigene Zertifikate** nachsehen, ob das Zertifikat dort steht.
- Unter **Vertrauenswürdige Stammzertifizierungsstellen** muss die Geräte-CA Ihrer Firma stehen.)";

// Step 5 explains the two checks at the end: with the automatic choice Windows sorts the user's
// certificate and the CA certificate into different stores, so each has to be looked up in its own
// place.
inline constexpr const char* kWindowsBodyEN =
    R"(You have received two mails: the first with the link to your certificate, the second with the import password.

## Import the certificate
1. Open the link from the first mail and save the file ending in .p12.
2. Double-click the file. The Certificate Import Wizard starts.
3. Choose **Current User** as the store location and click **Next**.
4. Enter the import password from the second mail. Leave the other options as they are.
5. Let Windows **Automatically select the certificate store** and finish with **Finish**.
6. When Windows asks whether to install a certificate from a certification authority, answer **Yes**. It is the device CA of your company, its name is shown in the warning.

## Outlook and browser
1. Close Outlook completely and start it again.
2. When the browser asks for a certificate on opening the web mail, pick the one you just imported.

## It does not work
- Open **certmgr.msc** and check under **Personal** that the certificate is there.
- The device CA of your company must be listed under **Trusted Root Certification Authorities**.)";

// The bold names stand for labels that the reader has to find on a Chinese Windows, so they follow
// its interface and not the German wording. The file ending .p12 and certmgr.msc are the same in
// any language and stay untranslated.
inline constexpr const char* kWindowsBodyZH =
    R"(您收到了两封邮件：第一封包含证书链接，第二封包含导入密码。

## 导入证书
1. 打开第一封邮件中的链接，保存扩展名为 .p12 的文件。
2. 双击该文件，证书导入向导随即启动。
3. 存储位置选择**当前用户**，然后点击**下一步**。
4. 输入第二封邮件中的导入密码，其他选项保持不变。
5. 选择**根据证书类型自动选择证书存储**，然后点击**完成**。
6. 如果 Windows 询问是否安装证书颁发机构的证书，请点击**是**。这是您公司的设备 CA，其名称会显示在警告中。

## Outlook 和浏览器
1. 完全关闭 Outlook 并重新启动。
2. 打开网页邮箱时，如果浏览器要求选择证书，请选择刚导入的证书。

## 无法使用时
- 打开**certmgr.msc**，在**个人**中检查证书是否存在。
- 您公司的设备 CA 必须出现在**受信任的根证书颁发机构**中。)";

}  // namespace dodive::store::guidetext
