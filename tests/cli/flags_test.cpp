/*
 * Checks command-line parsing with one small flag set that writes into a struct of plain
 * variables. Each table row gets a new struct and a new flag set, so no value carries over to the
 * next row. The first table goes through Parse and compares the variables and the leftover
 * arguments. The second goes through ParseOrExitCode and compares the exit code and the text
 * written to the stream.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace dodive;
using namespace std::chrono_literals;

namespace {
struct Vals {
  std::string addr;
  bool on = true;
  bool v = false;
  std::chrono::nanoseconds d{};
};
// The flag set stores its results through pointers into v, so v has to outlive it and stay in
// place.
cli::FlagSet Make(Vals& v) {
  cli::FlagSet fs("prog");
  fs.String(&v.addr, "addr", ":8080", "Listen address");
  fs.Bool(&v.on, "allow", true, "switch");
  fs.Bool(&v.v, "version", false, "Print version and exit");
  fs.Duration(&v.d, "interval", 1s, "interval");
  return fs;
}
}  // namespace

TEST(Flags, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string addr;
    bool on;
    bool v;
    std::chrono::nanoseconds d;
    // Arguments left after parsing, in their order: a lone "--" is dropped, a lone "-" is kept.
    std::vector<std::string> rest;
  } cases[] = {
      {{}, ":8080", true, false, 1s, {}},
      {{"-addr", ":9"}, ":9", true, false, 1s, {}},
      {{"--addr=:9"}, ":9", true, false, 1s, {}},
      {{"--addr", "x=y"}, "x=y", true, false, 1s, {}},
      {{"-addr="}, "", true, false, 1s, {}},
      {{"-allow=false", "-version"}, ":8080", false, true, 1s, {}},
      {{"--allow=0", "--version=true"}, ":8080", false, true, 1s, {}},
      {{"-interval", "1.5s"}, ":8080", true, false, 1500ms, {}},
      {{"--interval=500ms"}, ":8080", true, false, 500ms, {}},
      // A boolean flag never takes the next argument as its value.
      {{"-version", "false"}, ":8080", true, true, 1s, {"false"}},
      // Parsing stops at the first non-flag and after a lone "--".
      {{"-addr", "a", "rest", "-version"}, "a", true, false, 1s, {"rest", "-version"}},
      {{"--", "-version"}, ":8080", true, false, 1s, {"-version"}},
      {{"-", "-version"}, ":8080", true, false, 1s, {"-", "-version"}},
  };
  for (const auto& c : cases) {
    Vals v;
    auto fs = Make(v);
    auto st = fs.Parse(c.args);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(v.addr, c.addr);
    EXPECT_EQ(v.on, c.on);
    EXPECT_EQ(v.v, c.v);
    EXPECT_EQ(v.d, c.d);
    EXPECT_EQ(fs.Args(), c.rest);
  }
}

TEST(Flags, ErrorsAndHelpGiveExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    // Flags are named with one dash even when typed with two: "--addr" is reported as "-addr".
    std::string message;
  } cases[] = {
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"--addr"}, 2, "flag needs an argument: -addr"},
      {{"-interval", "soon"}, 2, "invalid value \"soon\" for flag -interval"},
      {{"-allow=maybe"}, 2, "invalid boolean value \"maybe\" for -allow"},
      {{"---addr=x"}, 2, "bad flag syntax: ---addr=x"},
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
  };
  for (const auto& c : cases) {
    Vals v;
    auto fs = Make(v);
    std::ostringstream err;
    auto code = cli::ParseOrExitCode(fs, c.args, err);
    // Help yields code 0, so having a code is tested apart from its value.
    ASSERT_TRUE(code.has_value()) << c.args[0];
    EXPECT_EQ(*code, c.code) << c.args[0];
    EXPECT_NE(err.str().find(c.message), std::string::npos) << err.str();
    EXPECT_NE(
        err.str().find("Usage of prog:\n  -addr string\n    \tListen address (default \":8080\")"),
        std::string::npos)
        << err.str();
  }
}
