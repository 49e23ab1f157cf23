/*
 * A table test of ParseFlags. Each case starts from default Flags and gives the arguments, the
 * expected result and the message. For kOk cases it also checks work_dir and disable_checkpoint.
 * The cases cover the "=" and separate-value forms, the two-dash forms, "--", the refusal of
 * leftover words, help, and the syntax errors.
 */
#include "pkg/daemon/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavik::daemon {
namespace {

TEST(ParseFlagsTest, Table) {
  struct Case {
    std::vector<std::string> args;
    FlagResult result;
    std::string work_dir;
    bool disable;
    std::string message;
  };
  // Later flags override earlier ones: "--disable-checkpoint=0" followed by a bare
  // "-disable-checkpoint" ends true. "-work-dir" takes the next argument as it stands, even a
  // flag-like one. After "--", any argument other than "version" is refused.
  const Case cases[] = {
      {{}, FlagResult::kOk, "/var/lib/tavik", true, ""},
      {{"-work-dir", "/w"}, FlagResult::kOk, "/w", true, ""},
      {{"--work-dir=/w"}, FlagResult::kOk, "/w", true, ""},
      {{"-disable-checkpoint=false"}, FlagResult::kOk, "/var/lib/tavik", false, ""},
      {{"--disable-checkpoint=0", "-disable-checkpoint"}, FlagResult::kOk, "/var/lib/tavik", true, ""},
      // A boolean takes no separate value: "false" is left over, and refused
      // rather than starting a daemon with the service off.
      {{"-disable-checkpoint", "false", "-work-dir", "/w"},
       FlagResult::kError,
       "/var/lib/tavik",
       true,
       "unexpected argument \"false\": a boolean flag takes its value after \"=\", as in -disable-checkpoint=false"},
      {{"status"}, FlagResult::kError, "/var/lib/tavik", true, "unexpected argument \"status\""},
      {{"-disable-checkpoint=F", "x", "-bogus"},
       FlagResult::kError,
       "/var/lib/tavik",
       false,
       "unexpected argument \"x\""},
      {{"-work-dir=/w", "--", "-bogus"}, FlagResult::kError, "/w", true, "unexpected argument \"-bogus\""},
      {{"-work-dir=/w", "--"}, FlagResult::kOk, "/w", true, ""},
      // Only a first "version" prints the version block; after a flag it is
      // ignored.
      {{"-work-dir=/a", "version"}, FlagResult::kOk, "/a", true, ""},
      {{"-work-dir", "-disable-checkpoint=false"}, FlagResult::kOk, "-disable-checkpoint=false", true, ""},
      {{"-h"}, FlagResult::kHelp, "/var/lib/tavik", true, ""},
      {{"--help"}, FlagResult::kHelp, "/var/lib/tavik", true, ""},
      {{"-bogus"}, FlagResult::kError, "/var/lib/tavik", true, "flag provided but not defined: -bogus"},
      {{"-work-dir"}, FlagResult::kError, "/var/lib/tavik", true, "flag needs an argument: -work-dir"},
      {{"-disable-checkpoint=maybe"},
       FlagResult::kError,
       "/var/lib/tavik",
       true,
       "invalid boolean value \"maybe\" for -disable-checkpoint: parse error"},
      {{"---x"}, FlagResult::kError, "/var/lib/tavik", true, "bad flag syntax: ---x"},
      {{"-=x"}, FlagResult::kError, "/var/lib/tavik", true, "bad flag syntax: -=x"},
  };
  for (const auto &c : cases) {
    Flags flags;
    std::string message;
    std::string joined;
    // The joined arguments label each case's failures.
    for (const auto &a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    EXPECT_EQ(ParseFlags(c.args, &flags, &message), c.result);
    EXPECT_EQ(message, c.message);
    // Fields are compared only for kOk, because a refused case may leave partly set values, such
    // as the false from "-disable-checkpoint=F" parsed before "x" was refused.
    if (c.result == FlagResult::kOk) {
      EXPECT_EQ(flags.work_dir, c.work_dir);
      EXPECT_EQ(flags.disable_checkpoint, c.disable);
    }
  }
}

}  // namespace
}  // namespace tavik::daemon
