// Hostile configuration files met by the real agent, in a private mount
// namespace (ISOLATED) so that "/etc/tavik-agent.json" is the test's: each
// is refused at once with a clear error, and the checkpoint location is
// never created.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "pkg/osutil/osutil.h"
#include "tests/support/run_command.h"

namespace tavik {
namespace {

constexpr char kConfig[] = "/etc/tavik-agent.json";
constexpr char kLocation[] = "/tmp/hostile-location";

std::string Agent() { return osutil::Getenv("TAVIK_BUILD_DIR") + "/cmd/tavik-agent/tavik-agent"; }

void WriteConfig(const std::string &text) {
  // ASSERT here returns only from WriteConfig, so a failed write is recorded but the loop still
  // runs the agent for that case.
  ASSERT_FALSE(osutil::WriteFile(kConfig, text, 0600));
  // The mode is set again after writing so a umask cannot change it; the agent reports a bad mode
  // (see the FIFO case), and the other cases must pass that check to reach their own errors.
  ASSERT_EQ(::chmod(kConfig, 0600), 0);
}

TEST(HostileAgentConfigTest, RefusedQuicklyWithClearErrors) {
  struct Case {
    const char *name;
    std::function<void()> make;
    std::string error;  // part of the agent's standard error
  };
  // 4000 '[' and 4000 ']' make 8000 bytes, over the 4096 limit, so the file is refused before
  // parsing; the 2000-deep cases below are 4016 and 4000 bytes, under it.
  const std::string nested_open(4000, '[');
  const std::vector<Case> cases = {
      {"a FIFO nobody writes to", [] { ASSERT_EQ(::mkfifo(kConfig, 0600), 0); },
       "agent config file with invalid mode: prw-------"},
      {"a symbolic link loop",
       [] {
         // The links a→b→a form a loop, and the config links into it, so resolving the config path
         // fails with too many levels of symbolic links.
         ASSERT_EQ(::symlink("/etc/tavik-loop-b", "/etc/tavik-loop-a"), 0);
         ASSERT_EQ(::symlink("/etc/tavik-loop-a", "/etc/tavik-loop-b"), 0);
         ASSERT_EQ(::symlink("/etc/tavik-loop-a", kConfig), 0);
       },
       "stat /etc/tavik-agent.json: too many levels of symbolic links"},
      {"a link to a device", [] { ASSERT_EQ(::symlink("/dev/zero", kConfig), 0); },
       "agent config file with invalid mode: Dcrw-rw-rw-"},
      {"a huge document", [] { WriteConfig("{\"engine_name\": \"" + std::string(64u << 20, 'a') + "\"}"); },
       "agent config file size great than limit: 4096"},
      {"nesting cut by the size limit", [&] { WriteConfig(nested_open + std::string(4000, ']')); },
       "agent config file size great than limit: 4096"},
      {"deep nesting within the limit",
       [] { WriteConfig("{\"engine_name\":" + std::string(2000, '[') + std::string(2000, ']') + "}"); },
       "cannot unmarshal array into config field engine_name of type string"},
      {"deep nesting as the document", [] { WriteConfig(std::string(2000, '[') + std::string(2000, ']')); },
       "cannot unmarshal array into the agent configuration"},
      {"a NUL byte in a name", [] { WriteConfig(std::string("{\"engine_name\": \"a\\u0000b\"}")); },
       "invalid engine name"},
      {"binary garbage", [] { WriteConfig(std::string("\x00\xff\xfe{", 4)); }, "tavik shim failed: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // mkfifo and symlink fail on an existing path, so each case starts with these names gone;
    // errors for names that are already absent are ignored.
    for (const char *p : {kConfig, "/etc/tavik-loop-a", "/etc/tavik-loop-b"}) ::unlink(p);
    // The location is removed first so the check after the run shows that the agent did not create
    // it.
    std::filesystem::remove_all(kLocation);
    c.make();
    testing::CommandOptions options;
    options.env = {std::string("TAVIK_CHECKPOINT_PATH=") + kLocation};
    // Bounds a hang, such as opening a FIFO that nobody writes to.
    options.timeout_s = 20;
    testing::CommandResult r = testing::RunCommand({Agent(), "checkpoint", "--image-path", kLocation, "c1"}, options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.err;
    // Standard error must start with this prefix; the binary garbage case expects only the prefix.
    EXPECT_EQ(r.err.rfind("tavik shim failed: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(kLocation));
  }
  for (const char *p : {kConfig, "/etc/tavik-loop-a", "/etc/tavik-loop-b"}) ::unlink(p);
}

}  // namespace
}  // namespace tavik
