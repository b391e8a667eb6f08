// The configuration diff: the live haproxy.cfg against the text an apply would write now,
// as a whole-line longest-common-subsequence diff for the proxy list page's dialog.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dodive::api {

struct diffLine {
  std::string op;    // " " in both texts, "-" only in the live file, "+" only in the new text
  std::string text;  // the line without its line feed
};

// The lines of a text split at line feeds; a carriage return stays part of its line.
std::vector<std::string> splitLines(std::string_view text);

// The lines without the trailing run of lines that are empty after trimming white space.
std::vector<std::string> trimTrailingBlank(std::vector<std::string> lines);

// Above this many table cells ((n + 1) * (m + 1), counted after the lines common to the start
// and, when needed, to the end of both texts are set aside) the diff is refused: 16 million
// 4-byte counters, 64 MB.
inline constexpr size_t kMaxDiffCells = 16u * 1000u * 1000u;

// The line diff of old against new (lines compared byte for byte; on a tie the removal comes
// first) and whether any line was added or removed. When the table would exceed
// kMaxDiffCells nothing is computed: `tooLarge` is set and the list is empty.
struct DiffOutcome {
  std::vector<diffLine> lines;
  bool changed = false;
  bool tooLarge = false;
};
DiffOutcome diffLines(const std::vector<std::string>& oldLines,
                      const std::vector<std::string>& newLines);

// A line that carries a password (a "stats auth" user:password pair, a userlist "user ...
// password|insecure-password ..." entry) or the hop secret (the administration host's
// "http-request set-header X-Dodi-Ve-Hop ...") with the secret replaced by "********"; every
// other line unchanged.
std::string maskSecretLine(std::string_view line);

// The answer of the diff endpoint for two whole texts: {"changed", "diff"} or {"error"} when
// the texts differ too much to compare.
nlohmann::json configDiffAnswer(std::string_view liveText, std::string_view generatedText);

// The German refusal for a diff beyond kMaxDiffCells.
std::string diffTooLargeMessage(size_t oldLines, size_t newLines);

}  // namespace dodive::api
