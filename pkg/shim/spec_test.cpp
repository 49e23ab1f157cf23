/*
 * Tests the spec reader: environment lookup over awkward entries, and reading each kept member
 * from a full config.json. They also cover the working-directory fallback for an empty bundle and
 * the errors returned for malformed or missing files. The fixture gives each test its own
 * temporary directory.
 */
#include "pkg/shim/spec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "pkg/osutil/osutil.h"
#include "tests/support/temp_dir.h"

namespace tavik::shim {
namespace {

class SpecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    // Stops the test before any file is written when no temporary directory was made.
    ASSERT_FALSE(dir_.empty());
  }
  testing::TempDir temp_;
  std::string dir_;
};

TEST_F(SpecTest, EnvironmentLookup) {
  Spec spec;
  // Covers duplicate names, a value holding '=', an empty value, an entry without '=' followed by
  // a real one, and case sensitivity ("a" is not "A").
  spec.env = {"A=1", "A=2", "B=x=y", "C=", "D", "D=3", "a=lower"};
  const std::pair<const char *, const char *> cases[] = {
      {"A", "1"}, {"B", "x=y"}, {"C", ""}, {"D", "3"}, {"a", "lower"}, {"E", ""}, {"", ""},
  };
  // An empty name matches nothing, because every entry here that has '=' has a non-empty name
  // before it.
  for (const auto &[name, want] : cases) EXPECT_EQ(getEnvFromSpec(spec, name), want) << name;
  EXPECT_EQ(getEnvFromSpec(Spec{}, "A"), "");
}

TEST_F(SpecTest, ReadsTheMembersTheAgentUses) {
  // Unknown members and fields the Spec does not keep, such as ociVersion, readonly and args, must
  // be ignored rather than rejected.
  ASSERT_FALSE(osutil::WriteFile(dir_ + "/config.json", R"({
    "ociVersion": "1.0.2", "unknown": {"x": [1, 2]},
    "process": {"env": ["PATH=/bin", "TAVIK_SNAPSHOT_IMAGE_PATH=/data/ckpt"], "args": ["sh"]},
    "root": {"path": "rootfs", "readonly": false},
    "mounts": [{"destination": "/dev/shm", "type": "bind", "source": "/run/shm/c1", "options": ["rbind"]}],
    "linux": {"namespaces": [{"type": "pid"}, {"type": "network", "path": "/var/run/netns/c1"}]}
  })",
                                 0644));
  auto spec = readOCIConfig(dir_);
  ASSERT_TRUE(spec.ok()) << spec.error().message();
  EXPECT_EQ(getEnvFromSpec(*spec, "TAVIK_SNAPSHOT_IMAGE_PATH"), "/data/ckpt");
  EXPECT_TRUE(spec->has_root);
  EXPECT_EQ(spec->root_path, "rootfs");
  ASSERT_EQ(spec->mounts.size(), 1u);
  EXPECT_EQ(spec->mounts[0].source, "/run/shm/c1");
  ASSERT_EQ(spec->namespaces.size(), 2u);
  EXPECT_EQ(spec->namespaces[1].path, "/var/run/netns/c1");

  // An empty bundle means the working directory.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  auto from_cwd = readOCIConfig("");
  // The working directory is restored before the result is checked, so a failed assertion does not
  // leave later tests in the temporary directory.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(from_cwd.ok());
  EXPECT_EQ(from_cwd->root_path, "rootfs");
}

TEST_F(SpecTest, FailuresAreReturned) {
  // Each text must fail to parse or to convert: trailing words, two documents, a bare word, a
  // number where a string is expected, and an empty file.
  const std::pair<const char *, const char *> bad[] = {
      {"trailing text", "{\"process\": {}} x"},
      {"two objects", "{} {}"},
      {"not JSON", "process"},
      {"env not a list of texts", "{\"process\": {\"env\": [1]}}"},
      {"empty", ""},
  };
  for (const auto &[name, text] : bad) {
    ASSERT_FALSE(osutil::WriteFile(dir_ + "/config.json", text, 0644));
    EXPECT_FALSE(readConfigJson(dir_ + "/config.json").ok()) << name;
  }
  auto missing = readOCIConfig(dir_ + "/nowhere");
  ASSERT_FALSE(missing.ok());
  // The expected text fixes the form of a missing-file error: the open call, the full config.json
  // path and the errno text.
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/nowhere/config.json: no such file or directory");
  // No process section: no variables, not an error.
  ASSERT_FALSE(osutil::WriteFile(dir_ + "/config.json", "{\"root\": {\"path\": \"r\"}}", 0644));
  auto bare = readConfigJson(dir_ + "/config.json");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(getEnvFromSpec(*bare, "A"), "");
}

}  // namespace
}  // namespace tavik::shim
