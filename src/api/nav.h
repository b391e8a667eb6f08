// The navigation table: one row per page of the signed-in interface, driving the sidebar
// highlight, the title bar and the in-page tabs.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace dodive::api {

struct NavEntry {
  std::string_view Page;
  std::string_view Path;
  std::string_view Label;
  std::string_view Group;
  std::string_view GroupLabel;
  bool InTabs = false;
};

const std::array<NavEntry, 28>& NavTable();

struct NavContext {
  NavEntry Entry;
  std::vector<NavEntry> Siblings;
  bool Known = false;

  bool HasTabs() const { return !Siblings.empty(); }
  bool InGroup(std::string_view group) const { return Entry.Group == group; }

  // The template value `Nav`: the row's fields, Known, HasTabs, Siblings (each with Active
  // for the current page) and InGroup_<section> for the page's section.
  nlohmann::json ToJSON() const;
};

// The context of a page key; an unknown key, or a value that is not a text, gives the empty
// context. Without `admin`, the tabs leave out the administrators' pages, which would only
// answer 403 to the user.
NavContext navFor(const nlohmann::json& navPage, bool admin = true);

// navFor(navPage, admin).ToJSON(), built once per table row and role at first use: it depends
// on nothing but the page key, the role and the table.
const nlohmann::json& navJSONFor(const nlohmann::json& navPage, bool admin);

// Whether the page of a navigation row is for administrators only.
bool NavAdminOnly(const NavEntry& e);

}  // namespace dodive::api
