#include "pkg/shim/pages_gate.h"

#include <gtest/gtest.h>

#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "pkg/shim/network_setup.h"

namespace tavik::shim {
namespace {

TEST(PagesGateTest, OnlyLargePagesImagesWaitForTheGate) {
  const struct {
    const char *path;
    std::int64_t size;
    bool gated;
  } cases[] = {
      {"image/pages-1.img", kGatedPagesFrom, true},
      {"image/pages-12.img", 1ll << 30, true},
      {"image/pages-1.img", kGatedPagesFrom - 1, false},
      {"image/pagemap-1.img", 1ll << 30, false},
      {"image/pages-1.img.bak", 1ll << 30, false},
      {"pages-1.img", 1ll << 30, false},
      {"rootfs-diff.tar", 1ll << 30, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(IsGatedPages({c.path, c.size, ""}), c.gated) << c.path << " " << c.size;
  }
}

// The gate's line joins the network's configuration file when the restore
// has one, and otherwise makes one that the environment then names; a file
// left by an earlier restore of the same container is not appended to.
TEST(PagesGateTest, ConfigLineJoinsOrMakesCriusConfigurationFile) {
  const std::string path = layout::RestoreCriuConfig("default", "gated");
  ASSERT_FALSE(osutil::MkdirAll(layout::RestoreDir("default", "gated"), 0750));
  const std::string entry = std::string(kCriuConfigFileEnv) + "=" + path;

  ASSERT_FALSE(osutil::WriteFile(path, "tcp-close\n", 0640));
  std::vector<std::string> env{"CRIU_LOG_LEVEL=1", entry};
  ASSERT_FALSE(AddCriuConfigLine("default", "gated", "action-script /g.sh\n", env));
  EXPECT_EQ(osutil::ReadFile(path).value(), "tcp-close\naction-script /g.sh\n");
  EXPECT_EQ(env, (std::vector<std::string>{"CRIU_LOG_LEVEL=1", entry}));

  env = {"CRIU_LOG_LEVEL=1"};
  ASSERT_FALSE(AddCriuConfigLine("default", "gated", "action-script /g.sh\n", env));
  EXPECT_EQ(osutil::ReadFile(path).value(), "action-script /g.sh\n");
  EXPECT_EQ(env, (std::vector<std::string>{"CRIU_LOG_LEVEL=1", entry}));
}

}  // namespace
}  // namespace tavik::shim
