/*
 * Builds the setup script by putting values into a template compiled into the program.
 * RenderScript refuses an empty token or callback URL, sends every text value through QuotePS and
 * gives the finished map to Fill, which replaces the {{Name}} placeholders. Quoting has to happen
 * before filling, because Fill inserts values as they are.
 */
#include "directory/script.h"

#include <map>

#include "textfmt/textfmt.h"

namespace dodive::directory {
namespace {

constexpr std::string_view kTemplate =
#include "directory/setup_ps1.tmpl.inc"
    ;

// One pass over the template: a value is never scanned for further placeholders.
std::string Fill(std::string_view t, const std::map<std::string_view, std::string>& values) {
  std::string out;
  out.reserve(t.size() + 512);
  size_t i = 0;
  while (i < t.size()) {
    size_t open = t.find("{{", i);
    // An opening pair without a closing one ends the loop, and the append after it copies the rest
    // unchanged.
    if (open == std::string_view::npos) break;
    size_t close = t.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    auto it = values.find(t.substr(open + 2, close - open - 2));
    out.append(t.substr(i, open - i));
    // An unknown name is copied with its braces, so a placeholder missing from the map stays
    // visible in the script.
    if (it == values.end()) {
      out.append(t.substr(open, close + 2 - open));
    } else {
      out += it->second;
    }
    i = close + 2;
  }
  out.append(t.substr(i));
  return out;
}

}  // namespace

// PowerShell also accepts the typographic marks as string delimiters, so doubling only the ASCII
// one would let a value end its literal early. O'Neil becomes O''Neil.
std::string QuotePS(std::string_view v) {
  static constexpr std::string_view kQuotes[] = {"\u2018", "\u2019", "\u201A", "\u201B"};
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size();) {
    if (v[i] == '\'') {
      out += "''";
      ++i;
      continue;
    }
    bool matched = false;
    for (auto q : kQuotes) {
      if (v.substr(i, q.size()) == q) {
        out += q;
        out += q;
        i += q.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += v[i++];
  }
  return out;
}

std::string FormatTime(clock::TimePoint t) {
  return textfmt::FormatLocal(t, "%d.%m.%Y, %H:%M");
}

Result<std::string> RenderScript(const ScriptParams& p) {
  if (p.Token.empty() || p.CallbackURL.empty()) return Err("Token und Rückruf-URL sind nötig");
  // The port is the only value outside quotes: a decimal number.
  std::string s = Fill(kTemplate, {{"Port", std::to_string(p.Port)},
                                   {"CallbackURL", QuotePS(p.CallbackURL)},
                                   {"Token", QuotePS(p.Token)},
                                   {"ServerFingerprint", QuotePS(p.ServerFingerprint)},
                                   {"Host", QuotePS(p.Host)},
                                   {"Generated", QuotePS(p.Generated)},
                                   {"Expires", QuotePS(p.Expires)}});
  // Windows PowerShell reads a script without this mark in the ANSI code page, which would garble
  // non-ASCII text.
  return "\xEF\xBB\xBF" + s;
}

}  // namespace dodive::directory
