// Command-line flags in the classic single-dash style: "-name value", "-name=value",
// "--name value", "--name=value"; a boolean flag alone means true and "-flag=false" turns it
// off; durations are written like "1.5s" or "500ms". Parsing stops at the first argument that
// is not a flag, or after a lone "--".
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace dodive::cli {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Each definition stores the default into *target at once; Parse overwrites it.
  void String(std::string* target, const std::string& name, std::string def, std::string usage);
  void Bool(bool* target, const std::string& name, bool def, std::string usage);
  void Duration(std::chrono::nanoseconds* target, const std::string& name,
                std::chrono::nanoseconds def, std::string usage);
  // A decimal integer (a leading "-" allowed).
  void Int(int64_t* target, const std::string& name, int64_t def, std::string usage);

  // Parses the arguments behind the program (or subcommand) name. A help request ("-h",
  // "-help") fails with kind "help"; every other failure carries the parser's message.
  Status Parse(const std::vector<std::string>& args);
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the flag was given on the command line.
  bool Given(const std::string& name) const;

  // "Usage of NAME:" and one entry per flag in name order.
  std::string Usage() const;

 private:
  enum class Kind { kString, kBool, kDuration, kInt };
  struct Flag {
    Kind kind;
    void* target;
    std::string def_text;
    std::string usage;
    bool given = false;
  };
  Status Set(Flag& f, const std::string& name, const std::string& value);

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

// Parses and reports in the usual way: on a help request the usage goes to `err` and 0 is
// returned; on a failure the message and the usage go to `err` and 2 is returned; on success
// nothing is written and nullopt is returned.
std::optional<int> ParseOrExitCode(FlagSet& fs, const std::vector<std::string>& args,
                                   std::ostream& err);

// Boolean text as the flag parser reads it: 1 t T TRUE true True / 0 f F FALSE false False.
std::optional<bool> ParseBool(std::string_view s);

}  // namespace dodive::cli
