/*
 * Checks a command line parser through the two flags it is given, a string and a boolean. Parse
 * writes the flag values through the pointers handed over at registration and returns an outcome,
 * an error text and the arguments left over. The tests therefore look both at the variables and at
 * the result. Usage prints the listing from the same registrations.
 */
#include "main/flags.h"

#include <gtest/gtest.h>

namespace orvenna::flags {
namespace {

// The set keeps the addresses of c and v and writes to them during Parse, so the object must
// outlive the set's use and stay where it was built.
struct Options {
  std::string c;
  bool v = false;
  FlagSet set;
  Options() {
    // c itself starts out empty, so the "./orvenna.conf" expected when no argument is given comes
    // from this default.
    set.String("c", &c, "./orvenna.conf", "使用配置文件启动");
    set.Bool("v", &v, false, "查看当前程序版本");
  }
};

TEST(FlagSetTest, AcceptedForms) {
  // Only the first '=' splits name from value, so "-c=a=b" gives "a=b". Parsing stops at the first
  // argument that is no flag: "run" and a lone "-" stay in rest, while "--" ends the flags and is
  // dropped.
  struct Case {
    std::vector<std::string> args;
    std::string c;
    bool v;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "./orvenna.conf", false, {}},
      {{"-c", "/tmp/x.conf"}, "/tmp/x.conf", false, {}},
      {{"--c=/tmp/x.conf"}, "/tmp/x.conf", false, {}},
      {{"-c=a=b"}, "a=b", false, {}},
      {{"-c", "-v"}, "-v", false, {}},  // the next argument is the value, whatever it is
      {{"-c="}, "", false, {}},
      {{"-v"}, "./orvenna.conf", true, {}},
      {{"-v=false"}, "./orvenna.conf", false, {}},
      {{"--v=T", "-v=0", "-v"}, "./orvenna.conf", true, {}},  // last value wins
      {{"-v", "false"}, "./orvenna.conf", true, {"false"}},   // never takes a separate value
      {{"run", "-v"}, "./orvenna.conf", false, {"run", "-v"}},
      {{"-", "-v"}, "./orvenna.conf", false, {"-", "-v"}},
      {{"--", "-v"}, "./orvenna.conf", false, {"-v"}},
      {{"-c", "a", "-c", "b"}, "b", false, {}},
  };
  for (const auto& k : cases) {
    // Fresh options for each case, or a value set by one case would hide a missing default in the
    // next.
    Options o;
    FlagSet::Result r = o.set.Parse(k.args);
    EXPECT_EQ(r.outcome, FlagSet::Outcome::kParsed) << r.error;
    EXPECT_EQ(o.c, k.c);
    EXPECT_EQ(o.v, k.v);
    EXPECT_EQ(r.rest, k.rest);
  }
}

TEST(FlagSetTest, ErrorsAndHelp) {
  // The "not defined" text names the flag with one dash even when two were typed, and a bad value
  // is quoted with its special characters escaped. In "-v -help -x" the help request ends parsing
  // before the unknown -x is reached.
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string error;
  } cases[] = {
      {{"-x"}, FlagSet::Outcome::kError, "flag provided but not defined: -x"},
      {{"--xyz=1"}, FlagSet::Outcome::kError, "flag provided but not defined: -xyz"},
      {{"---c"}, FlagSet::Outcome::kError, "bad flag syntax: ---c"},
      {{"-=x"}, FlagSet::Outcome::kError, "bad flag syntax: -=x"},
      {{"-c"}, FlagSet::Outcome::kError, "flag needs an argument: -c"},
      {{"-v=yes"}, FlagSet::Outcome::kError, "invalid boolean value \"yes\" for -v: parse error"},
      {{"-v="}, FlagSet::Outcome::kError, "invalid boolean value \"\" for -v: parse error"},
      {{"-v=a\"\n"}, FlagSet::Outcome::kError,
       "invalid boolean value \"a\\\"\\n\" for -v: parse error"},
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"-help"}, FlagSet::Outcome::kHelp, ""},
      {{"--h"}, FlagSet::Outcome::kHelp, ""},
      {{"--help"}, FlagSet::Outcome::kHelp, ""},
      {{"-v", "-help", "-x"}, FlagSet::Outcome::kHelp, ""},
  };
  for (const auto& k : cases) {
    Options o;
    FlagSet::Result r = o.set.Parse(k.args);
    EXPECT_EQ(r.outcome, k.outcome) << k.args[0];
    // Checked for help as well, where the error has to stay empty.
    EXPECT_EQ(r.error, k.error);
  }
}

TEST(FlagSetTest, UsageListing) {
  Options o;
  // The string flag shows its type and default and puts its text on a second line; the boolean
  // fits on one line and shows no default.
  EXPECT_EQ(o.set.Usage("./bin/orvenna"),
            "Usage of ./bin/orvenna:\n"
            "  -c string\n"
            "    \t使用配置文件启动 (default \"./orvenna.conf\")\n"
            "  -v\t查看当前程序版本\n");
}

}  // namespace
}  // namespace orvenna::flags
