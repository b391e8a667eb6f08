/*
 * Backslash-escapes text so that a LIKE pattern declared with ESCAPE '\' matches it literally.
 */
#include <algorithm>
#include <cctype>
#include <charconv>

#include "store/detail/records.h"

namespace dodive::store::detail {

std::string EscapeLike(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace dodive::store::detail
