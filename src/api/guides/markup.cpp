// The light markup of guide bodies. Every pass is a hand scanner that looks at each byte a
// bounded number of times, so a long line or a run of markers costs linear time (a
// backtracking regex engine recurses per character and would let a public page crash the
// process). The text is escaped before any markup is recognised, so nothing an author types
// becomes markup of its own.
#include <string>
#include <string_view>

#include "alert/mailkit.h"
#include "api/guides/guides.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

bool Blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// **text** (text without "*") -> <strong>text</strong>, leftmost first, no overlaps.
std::string Bold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto start = s.find("**", i);
    if (start == std::string_view::npos) break;
    out.append(s.substr(i, start - i));
    auto end = s.find('*', start + 2);
    if (end == std::string_view::npos) {
      i = start;
      break;
    }
    if (end > start + 2 && end + 1 < s.size() && s[end + 1] == '*') {
      out += "<strong>";
      out.append(s.substr(start + 2, end - start - 2));
      out += "</strong>";
      i = end + 2;
    } else if (end == start + 2) {
      // "***": the next try starts one later.
      out += '*';
      i = start + 1;
    } else {
      // No start can lie before `end`: everything up to it stays text.
      out.append(s.substr(start, end - start));
      i = end;
    }
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

// `text` (text without "`") -> <code>text</code>.
std::string Code(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto start = s.find('`', i);
    if (start == std::string_view::npos) break;
    out.append(s.substr(i, start - i));
    auto end = s.find('`', start + 1);
    if (end == std::string_view::npos) {
      i = start;
      break;
    }
    if (end == start + 1) {
      out += '`';
      i = start + 1;
      continue;
    }
    out += "<code>";
    out.append(s.substr(start + 1, end - start - 1));
    out += "</code>";
    i = end + 1;
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

// [text](http(s)://url) with text without "]" and the URL without ")" and white space.
std::string Links(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  // Where the last URL scan stopped without its ")" (at a blank or the end). A later URL that
  // starts before that point would stop there too, so it fails without scanning again: a run
  // of unclosed "[a](http://x" costs one pass instead of one pass per bracket.
  size_t deadEnd = 0;
  while (i < s.size()) {
    auto start = s.find('[', i);
    if (start == std::string_view::npos) break;
    out.append(s.substr(i, start - i));
    auto close = s.find(']', start + 1);
    if (close == std::string_view::npos) {
      i = start;
      break;
    }
    // Every start between `start` and `close` ends its text at the same "]", so it succeeds
    // or fails with this one; on failure the whole stretch stays text.
    bool ok = close > start + 1 && close + 1 < s.size() && s[close + 1] == '(';
    size_t url = close + 2, k = url;
    if (ok && url < deadEnd) ok = false;
    if (ok) {
      std::string_view rest = s.substr(url);
      size_t scheme = rest.starts_with("https://") ? 8 : rest.starts_with("http://") ? 7 : 0;
      ok = scheme > 0;
      k = url + scheme;
      size_t first = k;
      while (ok && k < s.size() && s[k] != ')' && !Blank(s[k])) ++k;
      if (ok && (k == s.size() || s[k] != ')')) deadEnd = k;
      ok = ok && k > first && k < s.size() && s[k] == ')';
    }
    if (!ok) {
      out.append(s.substr(start, close - start));
      i = close;
      continue;
    }
    out += "<a href=\"";
    out.append(s.substr(url, k - url));
    out += "\" rel=\"noopener\">";
    out.append(s.substr(start + 1, close - start - 1));
    out += "</a>";
    i = k + 1;
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

std::string Inline(std::string_view text) {
  return Links(Code(Bold(alert::Esc(text))));
}

// <tag>inline-formatted text</tag> and a line feed, appended to `out`.
void Element(std::string& out, std::string_view tag, std::string_view text) {
  out += '<';
  out += tag;
  out += '>';
  out += Inline(text);
  out += "</";
  out += tag;
  out += ">\n";
}

// "12.  rest" -> length of the prefix "12.  ", or 0.
size_t NumberPrefix(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  if (i == 0 || i >= line.size() || line[i] != '.') return 0;
  size_t j = i + 1;
  while (j < line.size() && Blank(line[j])) ++j;
  return j > i + 1 ? j : 0;
}

}  // namespace

std::string renderGuideBody(std::string_view markup) {
  std::string out;
  out.reserve(markup.size() + markup.size() / 4);
  enum { None, Bullets, Numbers } open = None;
  auto close = [&] {
    if (open == Bullets) out += "</ul>\n";
    if (open == Numbers) out += "</ol>\n";
    open = None;
  };
  size_t pos = 0;
  while (pos <= markup.size()) {
    auto nl = markup.find('\n', pos);
    if (nl == std::string_view::npos) nl = markup.size();
    std::string_view line = textfmt::TrimSpace(markup.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty()) {
      close();
      continue;
    }
    if (line.starts_with("## ")) {
      close();
      Element(out, "h3", line.substr(3));
    } else if (line.starts_with("# ")) {
      close();
      Element(out, "h2", line.substr(2));
    } else if (line.starts_with("- ")) {
      if (open != Bullets) {
        close();
        out += "<ul>\n";
        open = Bullets;
      }
      Element(out, "li", line.substr(2));
    } else if (size_t n = NumberPrefix(line); n > 0) {
      if (open != Numbers) {
        close();
        out += "<ol>\n";
        open = Numbers;
      }
      Element(out, "li", line.substr(n));
    } else {
      close();
      Element(out, "p", line);
    }
  }
  close();
  return out;
}

}  // namespace dodive::api
