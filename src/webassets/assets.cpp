/*
 * Answers lookups in the embedded file table from one copy sorted by path, which the first call
 * builds and later calls share unchanged.
 */
#include "webassets/assets.h"

#include <algorithm>
#include <vector>

namespace dodive::webassets {
namespace {

const std::vector<File>& Sorted() {
  static const std::vector<File> files = [] {
    std::vector<File> v(detail::kFiles, detail::kFiles + detail::kFileCount);
    std::sort(v.begin(), v.end(), [](const File& a, const File& b) { return a.path < b.path; });
    return v;
  }();
  return files;
}

}  // namespace

std::span<const File> All() {
  return Sorted();
}

std::optional<std::string_view> Find(std::string_view path) {
  const auto& v = Sorted();
  auto it = std::lower_bound(v.begin(), v.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  // lower_bound gives the first path not less than the one sought, which may be a different file,
  // hence the comparison.
  if (it == v.end() || it->path != path) return std::nullopt;
  return it->data;
}

std::vector<std::string> List(std::string_view dir) {
  std::string prefix(dir);
  // The slash keeps "static" from matching "static2/x"; an empty dir lists the top level.
  if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
  std::vector<std::string> out;
  for (const auto& f : Sorted()) {
    if (!f.path.starts_with(prefix)) continue;
    std::string_view rest = f.path.substr(prefix.size());
    if (rest.empty() || rest.find('/') != std::string_view::npos) continue;
    out.emplace_back(rest);
  }
  return out;
}

}  // namespace dodive::webassets
