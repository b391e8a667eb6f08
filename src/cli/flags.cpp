/*
 * Parses command-line flags into variables owned by the caller. The typed definition methods store
 * the default and register a Flag under its name; Parse then splits each argument into name and
 * value and hands it to Set, which converts the text by the flag's kind and writes through the
 * stored pointer. Definitions therefore have to come before Parse, and the targets must outlive
 * it. ParseOrExitCode wraps Parse for a main function and turns failures into output and an exit
 * code.
 */
#include "cli/flags.h"

#include <fmt/format.h>

#include <charconv>

#include "textfmt/textfmt.h"

namespace dodive::cli {

void FlagSet::String(std::string* target, const std::string& name, std::string def,
                     std::string usage) {
  *target = def;
  // The target is kept as void*, so the kind stored beside it must match its real type; Set casts
  // by kind alone. Defining a name again replaces the earlier entry.
  flags_[name] = Flag{Kind::kString, target, std::move(def), std::move(usage)};
}

void FlagSet::Bool(bool* target, const std::string& name, bool def, std::string usage) {
  *target = def;
  flags_[name] = Flag{Kind::kBool, target, def ? "true" : "false", std::move(usage)};
}

void FlagSet::Duration(std::chrono::nanoseconds* target, const std::string& name,
                       std::chrono::nanoseconds def, std::string usage) {
  *target = def;
  flags_[name] = Flag{Kind::kDuration, target, textfmt::FormatDuration(def), std::move(usage)};
}

void FlagSet::Int(int64_t* target, const std::string& name, int64_t def, std::string usage) {
  *target = def;
  flags_[name] = Flag{Kind::kInt, target, std::to_string(def), std::move(usage)};
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return std::nullopt;
}

// A value that does not parse returns before the target is written and before given is set, so the
// variable keeps what it had.
Status FlagSet::Set(Flag& f, const std::string& name, const std::string& value) {
  switch (f.kind) {
    case Kind::kString:
      *static_cast<std::string*>(f.target) = value;
      break;
    case Kind::kBool: {
      auto b = ParseBool(value);
      if (!b)
        return Errf("invalid boolean value {} for -{}: parse error", textfmt::Quote(value), name);
      *static_cast<bool*>(f.target) = *b;
      break;
    }
    case Kind::kDuration: {
      auto d = textfmt::ParseDuration(value);
      if (!d)
        return Errf("invalid value {} for flag -{}: parse error", textfmt::Quote(value), name);
      *static_cast<std::chrono::nanoseconds*>(f.target) = *d;
      break;
    }
    case Kind::kInt: {
      int64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // from_chars stops at the first character it cannot use, so the end check is what refuses
      // "12x"; a number too large for int64_t is caught through ec.
      if (value.empty() || ec != std::errc() || end != value.data() + value.size())
        return Errf("invalid value {} for flag -{}: parse error", textfmt::Quote(value), name);
      *static_cast<int64_t*>(f.target) = n;
      break;
    }
  }
  f.given = true;
  return Ok();
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    // A lone "-" is not a flag; it ends parsing and stays among the remaining arguments.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return Errf("bad flag syntax: {}", a);
    ++i;
    std::string name = body;
    std::optional<std::string> value;
    // Split at the first "=", so "-a=b=c" sets a to "b=c". "-a=" gives an empty value, which is
    // not the same as a missing one.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked only after the lookup fails, so a program may define its own "h" or "help" flag.
      if (name == "help" || name == "h") return Err("flag: help requested", "help");
      return Errf("flag provided but not defined: -{}", name);
    }
    Flag& f = it->second;
    // A boolean never takes the next argument: in "-v false" the flag becomes true and "false"
    // ends the flags as the first remaining argument.
    if (f.kind == Kind::kBool) {
      DODIVE_TRY(Set(f, name, value.value_or("true")));
      continue;
    }
    if (!value) {
      if (i >= args.size()) return Errf("flag needs an argument: -{}", name);
      // The next argument is taken even if it begins with "-", which lets "-n -5" pass a negative
      // number.
      value = args[i++];
    }
    // Values are written as parsing goes, so flags before a failing one have already changed their
    // targets.
    DODIVE_TRY(Set(f, name, *value));
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

bool FlagSet::Given(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.given;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (f.kind == Kind::kString) out += " string";
    if (f.kind == Kind::kDuration) out += " duration";
    if (f.kind == Kind::kInt) out += " int";
    out += "\n    \t" + f.usage;
    // Compares the default's text, not the target, which Parse may have overwritten by now.
    // Defaults that are empty, false or zero are left out of the text.
    bool zero = (f.kind == Kind::kString && f.def_text.empty()) ||
                (f.kind == Kind::kBool && f.def_text == "false") ||
                (f.kind == Kind::kDuration && f.def_text == "0s") ||
                (f.kind == Kind::kInt && f.def_text == "0");
    if (!zero) {
      out += f.kind == Kind::kString ? fmt::format(" (default {})", textfmt::Quote(f.def_text))
                                     : fmt::format(" (default {})", f.def_text);
    }
    out += "\n";
  }
  return out;
}

std::optional<int> ParseOrExitCode(FlagSet& fs, const std::vector<std::string>& args,
                                   std::ostream& err) {
  // The returned number is meant as the exit code; nullopt tells the caller to carry on.
  auto st = fs.Parse(args);
  if (st) return std::nullopt;
  if (st.error().Is("help")) {
    err << fs.Usage();
    return 0;
  }
  err << st.error().message << "\n" << fs.Usage();
  return 2;
}

}  // namespace dodive::cli
