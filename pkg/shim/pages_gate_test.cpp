#include "pkg/shim/pages_gate.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>

#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"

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

// The script CRIU runs at post-restore lets the restored processes go only
// on the agent's "ok": a pages image that differs, or an agent gone before
// its verdict (no writer left on the FIFO), keeps them from running, and
// CRIU then kills them.
TEST(PagesGateTest, ScriptLetsTheProcessesGoOnlyOnTheAgentsOk) {
  const std::string location = layout::RestoreDir("default", "gate-script") + "-checkpoint";
  ASSERT_FALSE(osutil::MkdirAll(location + "/image", 0750));
  ASSERT_FALSE(osutil::WriteFile(location + "/image/pages-1.img", "pages", 0640));
  const ManifestFile kept{"image/pages-1.img", 5,
                          "sha256:bfa062de040f55a15ce910800757061ec3d2fc31d6b7c72d9fa02b75a9ad1133"};
  ManifestFile changed = kept;
  changed.sha256 = "sha256:" + std::string(64, '0');
  const std::string run_script =
      "CRTOOLS_SCRIPT_ACTION=post-restore " + layout::RestorePagesGateScript("default", "gate-script");

  struct Case {
    const char *name;
    ManifestFile file;
    bool agent_gone;
    bool let_go;
  };
  for (const Case &c : {Case{"match", kept, false, true}, Case{"differs", changed, false, false},
                        Case{"agent gone", kept, true, false}}) {
    SCOPED_TRACE(c.name);
    auto gate = PagesGate::Start(location, {c.file}, "default", "gate-script", std::chrono::seconds(2));
    ASSERT_TRUE(gate.ok()) << gate.error().message();
    if (c.agent_gone) gate->reset();
    const int status = std::system(run_script.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status) == 0, c.let_go) << WEXITSTATUS(status);
  }
  // Any other action of CRIU passes through.
  auto gate = PagesGate::Start(location, {changed}, "default", "gate-script", std::chrono::seconds(2));
  ASSERT_TRUE(gate.ok());
  EXPECT_EQ(
      std::system(
          ("CRTOOLS_SCRIPT_ACTION=pre-restore " + layout::RestorePagesGateScript("default", "gate-script")).c_str()),
      0);
}

}  // namespace
}  // namespace tavik::shim
