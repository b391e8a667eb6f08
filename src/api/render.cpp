/*
 * Turns a page name and its data into a finished answer, and error texts, session tokens, user
 * agents and audit actions into the short strings that pages show. The three render operations add
 * their common keys to the data and meet in Render, which yields the whole HTML or a 500. Error
 * texts pass through operatorText on their way into a page, a JSON body or a redirect. Nothing
 * here keeps state between calls.
 */
#include "api/render.h"

#include <openssl/sha.h>

#include "api/nav.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

Answer Failure(const Error& e) {
  return Answer{500, "text/plain; charset=utf-8", e.message + "\n", {}};
}

// The page is rendered into a string before a status is chosen, so a template that fails midway
// gives a 500 and not half a page with status 200.
Answer Render(std::string_view page, PageData data, bool layout) {
  auto html = RenderToString(page, std::move(data), layout);
  if (!html) return Failure(html.error());
  return Answer{200, "text/html; charset=utf-8", std::move(*html), {}};
}

bool Has(const std::string& hay, std::string_view needle) {
  return hay.find(needle) != std::string::npos;
}

}  // namespace

Answer renderSignedIn(const RenderContext& ctx, std::string_view page, PageData data) {
  // The two set-up pages are exempt; otherwise they too would be answered with a redirect to
  // /setup while onboarding is unfinished.
  if (!ctx.onboardingDone && page != "setup.html" && page != "2fa_setup.html") {
    return Answer{303, {}, {}, "/setup"};
  }
  // The string-key writes below throw on an array or a plain value, so data that is no object is
  // replaced by an empty one.
  if (!data.is_object()) data = PageData::object();
  if (ctx.csrfToken) data["CSRFToken"] = *ctx.csrfToken;
  // A value the page brought itself wins, and the callback with its settings read is then not
  // called.
  if (!data.contains("DesignDefault")) {
    data["DesignDefault"] = designDefaultJS(ctx.designDefault ? ctx.designDefault() : "");
  }
  auto navPage = data.find("NavPage");
  data["Nav"] = navJSONFor(navPage == data.end() ? nlohmann::json() : *navPage, ctx.admin);
  data["Nonce"] = ctx.nonce;
  // A refused form's message: the error's own context prefixes stay in the log.
  if (auto e = data.find("Error"); e != data.end() && e->is_string())
    *e = operatorText(e->get<std::string>());
  return Render(page, std::move(data), true);
}

Answer renderInLayout(std::string_view nonce, std::string_view page, PageData data) {
  if (!data.is_object()) data = PageData::object();
  data["Nonce"] = std::string(nonce);
  return Render(page, std::move(data), true);
}

Answer renderAlone(std::string_view nonce, std::string_view page, PageData data) {
  if (!data.is_object()) data = PageData::object();
  data["Nonce"] = std::string(nonce);
  return Render(page, std::move(data), false);
}

std::string jsonBody(const nlohmann::json& v) {
  return ScriptJSONLenient(v) + "\n";
}

std::string jsonErrBody(std::string_view message) {
  return jsonBody(nlohmann::json{{"error", operatorText(message)}});
}

namespace {

// The length of a context prefix ("render config: ") at the start of `t`, or 0.
size_t contextPrefixLength(std::string_view t) {
  constexpr size_t kMaxContext = 40;
  if (t.empty() || t[0] < 'a' || t[0] > 'z') return 0;
  for (size_t i = 1; i < t.size() && i <= kMaxContext; ++i) {
    char c = t[i];
    if (c == ':') {
      char last = t[i - 1];
      bool word_end = (last >= 'a' && last <= 'z') || (last >= '0' && last <= '9');
      // The colon ends a prefix when a letter or digit stands before it and a blank after it. In
      // "render config: x" it is at index 13 and the result is 15; "localhost:80" gives 0.
      if (!word_end || i + 1 >= t.size() || t[i + 1] != ' ') return 0;
      // Something must follow: a text that is only a prefix keeps it.
      return i + 2 < t.size() ? i + 2 : 0;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '_';
    if (!ok) return 0;
  }
  return 0;
}

}  // namespace

// "Übernehmen fehlgeschlagen: render config: haproxy reload: exit 1" becomes "Übernehmen
// fehlgeschlagen: exit 1". The lead starts with an umlaut and is copied up to its ": "; there the
// inner loop drops both prefixes in a row, and the rest is copied.
std::string operatorText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  bool boundary = true;  // at the start, or right after ": "
  while (pos < text.size()) {
    if (boundary) {
      size_t n;
      while ((n = contextPrefixLength(text.substr(pos))) > 0) pos += n;
      boundary = false;
      continue;
    }
    size_t at = text.find(": ", pos);
    if (at == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, at + 2 - pos));
    pos = at + 2;
    boundary = true;
  }
  return out;
}

std::string errMsgEscape(std::string_view text) {
  std::string s = operatorText(text);
  for (auto& c : s) {
    if (c == '\n') c = ' ';
  }
  if (s.size() > 300) {
    // s[300] is the first byte dropped; while it is a continuation byte the cut moves back to the
    // start of that character. Cutting before the encoding also keeps a %XX group whole, so the
    // encoded text may be longer than 300.
    size_t cut = 300;
    // Do not split a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
  }
  return textfmt::PercentEncode(s, {}, /*space_as_plus=*/true);
}

std::string sessionSID(std::string_view token) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), md);
  return textfmt::HexEncode(md, 8);
}

std::string browserLabel(std::string_view userAgent) {
  auto b = userAgent.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "Unbekannt";
  std::string ua = textfmt::AsciiLower(userAgent);
  std::string browser;
  // The order matters: Edge also sends "chrome/" and "safari/", and Chrome also sends "safari/",
  // so the more specific name is tested first.
  if (Has(ua, "edg/")) {
    browser = "Edge";
  } else if (Has(ua, "chrome/") && !Has(ua, "chromium")) {
    browser = "Chrome";
  } else if (Has(ua, "firefox/")) {
    browser = "Firefox";
  } else if (Has(ua, "safari/") && !Has(ua, "chrome")) {
    browser = "Safari";
  } else if (Has(ua, "curl/")) {
    browser = "curl";
  } else {
    browser = "Browser";
  }
  std::string system;
  // Android agents also contain "linux" and iPhone agents "like Mac OS X", so both are tested
  // before the system they mention.
  if (Has(ua, "windows")) {
    system = "Windows";
  } else if (Has(ua, "android")) {
    system = "Android";
  } else if (Has(ua, "iphone") || Has(ua, "ipad")) {
    system = "iOS";
  } else if (Has(ua, "mac os") || Has(ua, "macintosh")) {
    system = "macOS";
  } else if (Has(ua, "linux")) {
    system = "Linux";
  }
  return system.empty() ? browser : browser + " · " + system;
}

std::string auditKind(std::string_view action) {
  // "Lösch" lower-cases to "lösch" (ASCII only changes).
  std::string a = textfmt::AsciiLower(action);
  // Sign-in words are tested first, so an action with both "2fa" and "delete" is of kind "login".
  for (auto k : {"login", "anmeld", "logout", "2fa"}) {
    if (Has(a, k)) return "login";
  }
  for (auto k : {"lösch", "delete", "gesperrt", "sperr", "revoke"}) {
    if (Has(a, k)) return "delete";
  }
  return "change";
}

}  // namespace dodive::api
