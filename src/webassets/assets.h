// The templates and static files of the web interface, built into the program.
// Paths are relative to the source tree: "templates/layout.html", "static/js/nav.js".
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dodive::webassets {

struct File {
  std::string_view path;
  std::string_view data;
};

// Every embedded file, ordered by path.
std::span<const File> All();

// The bytes of one file, or nullopt when no such file is embedded.
std::optional<std::string_view> Find(std::string_view path);

// The files directly inside a directory ("templates" lists "templates/login.html" but not
// "templates/partials/x.html"), by name ("login.html"), ordered.
std::vector<std::string> List(std::string_view dir);

namespace detail {
extern const File kFiles[];
extern const std::size_t kFileCount;
}  // namespace detail

}  // namespace dodive::webassets
