// What the restore hands CRIU beside its environment: the lines of its
// configuration file, and the one action script that hands each action to
// the scripts that act on it.
#include "pkg/shim/criu_config.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "pkg/shim/network_setup.h"

namespace tavik::shim {
namespace {

// The gate's line joins the network's configuration file when the restore
// has one, and otherwise makes one that the environment then names; a file
// left by an earlier restore of the same container is not appended to.
TEST(CriuConfigTest, LineJoinsOrMakesCriusConfigurationFile) {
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

// Each action runs its scripts in order, the next only after the one before
// succeeded, with the script's exit status; every other action ends at once.
TEST(CriuConfigTest, OneActionScriptHandsEachActionToItsScripts) {
  const std::string dir = layout::RestoreDir("default", "actions");
  ASSERT_FALSE(osutil::MkdirAll(dir, 0750));
  const std::string log = dir + "/log";
  auto script = [&](const std::string &name, int status) {
    const std::string path = dir + "/" + name + ".sh";
    EXPECT_FALSE(osutil::WriteFile(
        path, Sprintf("#!/bin/sh\necho \"%s $CRTOOLS_SCRIPT_ACTION\" >> %s\nexit %d\n", name, log, status), 0750));
    return path;
  };
  RestoreActions actions;
  actions.Add("setup-namespaces", script("network", 0));
  actions.Add("post-restore", script("first", 0));
  actions.Add("post-restore", script("second", 3));
  std::vector<std::string> env;
  ASSERT_FALSE(actions.Install("default", "actions", env));
  const std::string installed = layout::RestoreActionScript("default", "actions");
  EXPECT_EQ(osutil::ReadFile(layout::RestoreCriuConfig("default", "actions")).value(),
            "action-script " + installed + "\n");
  EXPECT_EQ(env, (std::vector<std::string>{std::string(kCriuConfigFileEnv) + "=" +
                                           layout::RestoreCriuConfig("default", "actions")}));

  struct Case {
    const char *action;
    int status;
    const char *logged;
  };
  for (const Case &c :
       {Case{"pre-restore", 0, ""}, Case{"setup-namespaces", 0, "network setup-namespaces\n"},
        Case{"post-restore", 3, "first post-restore\nsecond post-restore\n"}, Case{"post-resume", 0, ""}}) {
    SCOPED_TRACE(c.action);
    ::unlink(log.c_str());
    int status = std::system(("CRTOOLS_SCRIPT_ACTION=" + std::string(c.action) + " " + installed).c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    auto logged = osutil::ReadFile(log);
    EXPECT_EQ(logged.ok() ? *logged : "", c.logged);
  }

  // A failing script keeps the next from running.
  RestoreActions failing;
  failing.Add("post-restore", script("refused", 1));
  failing.Add("post-restore", script("never", 0));
  env.clear();
  ASSERT_FALSE(failing.Install("default", "actions-failing", env));
  ::unlink(log.c_str());
  int status = std::system(
      ("CRTOOLS_SCRIPT_ACTION=post-restore " + layout::RestoreActionScript("default", "actions-failing")).c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(osutil::ReadFile(log).value(), "refused post-restore\n");
}

}  // namespace
}  // namespace tavik::shim
