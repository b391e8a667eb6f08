// A hashed map keyed by strings that is looked up by std::string_view without building a
// string, for the trackers fed line by line. Its iteration order means nothing: whatever
// leaves a tracker in an order is sorted by its key first.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace dodive::monitor {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <typename V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

}  // namespace dodive::monitor
