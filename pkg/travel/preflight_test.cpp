// The checks before a restore elsewhere: each refusal names what is wrong
// here and what the checkpoint needs.
#include "pkg/travel/preflight.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace tavik::travel {
namespace {

TEST(PreflightTest, VersionNumbers) {
  EXPECT_EQ(VersionNumbers("Version: 4.2"), (std::vector<int>{4, 2}));
  EXPECT_EQ(VersionNumbers("6.1.0-18-amd64"), (std::vector<int>{6, 1, 0}));
  EXPECT_EQ(VersionNumbers("runc version 1.1.5+ds1"), (std::vector<int>{1, 1, 5}));
  EXPECT_EQ(VersionNumbers(""), std::vector<int>{});
}

TEST(PreflightTest, CriuAndKernelNoOlderThanTheCheckpoints) {
  struct Case {
    const char *criu_then, *kernel_then, *criu_here, *kernel_here;
    const char *refusal;  // empty: accepted
  } cases[] = {
      {"Version: 4.2", "6.1.0-18-amd64", "Version: 4.2", "6.1.0-18-amd64", ""},
      {"Version: 4.1", "6.1.0", "Version: 4.2", "6.5.3", ""},
      // A later patch level of the same kernel line is the same kernel to CRIU.
      {"Version: 4.2", "6.1.90", "Version: 4.2", "6.1.0", ""},
      {"Version: 4.2", "6.1.0", "Version: 3.17.1", "6.1.0", "CRIU here (\"Version: 3.17.1\") is older"},
      {"Version: 4.2", "6.1.0", "", "6.1.0", "CRIU cannot be run here"},
      {"Version: 4.2", "6.5.0", "Version: 4.2", "6.1.0", "kernel here (6.1.0) is older than the kernel that made"},
      // A manifest from before the kernel was recorded is not held against
      // the host.
      {"", "", "", "5.10.0", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.criu_then) + " / " + c.kernel_then + " here " + c.criu_here + " / " + c.kernel_here);
    shim::Manifest m;
    m.criu_version = c.criu_then;
    m.kernel_version = c.kernel_then;
    Error err = CheckVersions(m, c.criu_here, c.kernel_here);
    if (*c.refusal == '\0') {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(c.refusal), std::string::npos) << err.message();
    }
  }
}

TEST(PreflightTest, SpaceIsCheckedOnTheNearestExistingParent) {
  testing::TempDir dir;
  EXPECT_FALSE(CheckSpace(dir.path() + "/not/yet/made", 1, "files"));
  Error err = CheckSpace(dir.path() + "/not/yet/made", std::int64_t{1} << 62, "the checkpoint's files");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("not enough space for the checkpoint's files in " + dir.path()), std::string::npos)
      << err.message();
}

}  // namespace
}  // namespace tavik::travel
