#include "api/proxies/configdiff.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "haproxy/names.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

bool isBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  });
}

// Word boundaries of a line: [begin, end) byte offsets of each run of non-blank characters.
std::vector<std::pair<size_t, size_t>> words(std::string_view line) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    size_t b = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    out.emplace_back(b, i);
  }
  return out;
}

constexpr std::string_view kMask = "********";

}  // namespace

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      break;
    }
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> trimTrailingBlank(std::vector<std::string> lines) {
  while (!lines.empty() && isBlank(lines.back())) lines.pop_back();
  return lines;
}

std::string diffTooLargeMessage(size_t oldLines, size_t newLines) {
  return fmt::format(
      "Die Konfigurationen unterscheiden sich zu stark für einen zeilenweisen Vergleich "
      "({} Zeilen in der Live-Config, {} in der neuen Fassung). Bitte die Änderungen "
      "übernehmen oder die Datei direkt prüfen.",
      oldLines, newLines);
}

DiffOutcome diffLines(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  DiffOutcome out;
  // Lines equal at the start are matched by the walk before anything else, so they are set
  // aside without changing the result. Lines equal at the end are set aside only when the
  // table would otherwise exceed the cap (the diff stays minimal, though ties between equal
  // lines may then be placed differently).
  size_t pre = 0;
  while (pre < a.size() && pre < b.size() && a[pre] == b[pre]) ++pre;
  auto fits = [](size_t n, size_t m) { return (n + 1) <= kMaxDiffCells / (m + 1); };
  size_t suf = 0;
  if (!fits(a.size() - pre, b.size() - pre)) {
    while (suf < a.size() - pre && suf < b.size() - pre &&
           a[a.size() - 1 - suf] == b[b.size() - 1 - suf])
      ++suf;
  }
  const size_t n = a.size() - pre - suf;
  const size_t m = b.size() - pre - suf;
  if (!fits(n, m)) {
    out.tooLarge = true;
    return out;
  }

  out.lines.reserve(a.size() + m);
  for (size_t k = 0; k < pre; ++k) out.lines.push_back({" ", a[k]});

  // L[i][j]: length of the common subsequence of a[pre+i..] and b[pre+j..].
  const size_t w = m + 1;
  std::vector<uint32_t> L((n + 1) * w, 0);
  auto at = [&](size_t i, size_t j) -> uint32_t& { return L[i * w + j]; };
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      if (a[pre + i] == b[pre + j])
        at(i, j) = at(i + 1, j + 1) + 1;
      else
        at(i, j) = std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  size_t i = 0, j = 0;
  while (i < n && j < m) {
    if (a[pre + i] == b[pre + j]) {
      out.lines.push_back({" ", a[pre + i]});
      ++i;
      ++j;
    } else if (at(i + 1, j) < at(i, j + 1)) {
      out.lines.push_back({"+", b[pre + j]});
      out.changed = true;
      ++j;
    } else {
      out.lines.push_back({"-", a[pre + i]});
      out.changed = true;
      ++i;
    }
  }
  for (; i < n; ++i) {
    out.lines.push_back({"-", a[pre + i]});
    out.changed = true;
  }
  for (; j < m; ++j) {
    out.lines.push_back({"+", b[pre + j]});
    out.changed = true;
  }
  for (size_t k = a.size() - suf; k < a.size(); ++k) out.lines.push_back({" ", a[k]});
  return out;
}

std::string maskSecretLine(std::string_view line) {
  auto ws = words(line);
  if (ws.empty()) return std::string(line);
  auto word = [&](size_t k) { return line.substr(ws[k].first, ws[k].second - ws[k].first); };
  std::string out(line);
  // Replace word k (or the part after `from` inside it) by the mask, back to front so earlier
  // offsets stay valid.
  std::vector<std::pair<size_t, size_t>> cuts;
  if (ws.size() >= 3 && word(0) == "stats" && word(1) == "auth") {
    auto cred = word(2);
    size_t colon = cred.find(':');
    size_t from = colon == std::string_view::npos ? 0 : colon + 1;
    cuts.emplace_back(ws[2].first + from, ws[2].second);
  } else if (ws.size() >= 4 && word(0) == "http-request" && word(1) == "set-header" &&
             textfmt::AsciiLower(word(2)) == textfmt::AsciiLower(haproxy::kHopHeader)) {
    // The hop secret: whoever knows it can name any client address to the interface.
    cuts.emplace_back(ws[3].first, ws[3].second);
  } else if (word(0) == "user") {
    for (size_t k = 1; k + 1 < ws.size(); ++k) {
      if (word(k) == "password" || word(k) == "insecure-password")
        cuts.emplace_back(ws[k + 1].first, ws[k + 1].second);
    }
  }
  for (auto it = cuts.rbegin(); it != cuts.rend(); ++it)
    out.replace(it->first, it->second - it->first, kMask);
  return out;
}

nlohmann::json configDiffAnswer(std::string_view liveText, std::string_view generatedText) {
  auto oldLines = trimTrailingBlank(splitLines(liveText));
  auto newLines = trimTrailingBlank(splitLines(generatedText));
  // An empty text is no line at all (splitting "" gives one empty line, trimmed above).
  auto d = diffLines(oldLines, newLines);
  if (d.tooLarge) return {{"error", diffTooLargeMessage(oldLines.size(), newLines.size())}};
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& l : d.lines) arr.push_back({{"op", l.op}, {"text", maskSecretLine(l.text)}});
  return {{"changed", d.changed}, {"diff", std::move(arr)}};
}

}  // namespace dodive::api
