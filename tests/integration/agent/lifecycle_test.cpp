// A whole busybox container lifecycle driven through the agent in runc's
// place matches the same lifecycle driven through runc itself, step by step:
// exit status, standard output and standard error, with the values that must
// differ between two containers (id, pid, times) masked.
#include <gtest/gtest.h>

#include <regex>

#include "pkg/osutil/osutil.h"
#include "tests/support/busybox_bundle.h"
#include "tests/support/run_command.h"
#include "tests/support/runc_container.h"

namespace tavik {
namespace {

using testing::CommandOptions;
using testing::CommandResult;
using testing::RunCommand;

struct Step {
  std::string name;
  std::vector<std::string> args;  // "{id}" and "{bundle}" are filled in
};

// Steps as the shim issues them; create and start go through the agent's
// handlers, the others straight through.
const std::vector<Step> kLifecycle = {
    {"create", {"create", "--bundle", "{bundle}", "--pid-file", "{bundle}/init.pid", "{id}"}},
    {"state created", {"state", "{id}"}},
    {"start", {"start", "{id}"}},
    {"state running", {"state", "{id}"}},
    {"pause", {"pause", "{id}"}},
    {"state paused", {"state", "{id}"}},
    {"resume", {"resume", "{id}"}},
    {"kill", {"kill", "{id}", "KILL"}},
    {"delete", {"delete", "--force", "{id}"}},
    {"state deleted", {"state", "{id}"}},
};

std::string Mask(std::string text, const std::string &id, const std::string &bundle) {
  text = std::regex_replace(text, std::regex(id), "ID");
  text = std::regex_replace(text, std::regex(bundle), "BUNDLE");
  text = std::regex_replace(text, std::regex("\"pid\": [0-9]+"), "\"pid\": N");
  text = std::regex_replace(text, std::regex("\"created\": \"[^\"]*\""), "\"created\": T");
  return std::regex_replace(text, std::regex("time=\"[^\"]*\""), "time=T");
}

// Runs every step with `program` in runc's place. The container's own
// streams must not be the test's pipes, so each step runs through a shell
// that hands it files.
std::vector<CommandResult> RunLifecycle(const std::string &program, const std::string &root, const std::string &bundle,
                                        const std::string &id) {
  std::vector<CommandResult> results;
  for (const auto &step : kLifecycle) {
    std::string line = "exec \"$0\" --root " + root;
    for (auto arg : step.args) {
      arg = std::regex_replace(arg, std::regex("\\{id\\}"), id);
      arg = std::regex_replace(arg, std::regex("\\{bundle\\}"), bundle);
      line += " '" + arg + "'";
    }
    line += " </dev/null >" + bundle + "/out 2>" + bundle + "/err";
    if (step.name == "delete") ::usleep(200 * 1000);  // let the kill land
    CommandOptions options;
    options.timeout_s = 30;
    CommandResult r = RunCommand({"/bin/sh", "-c", line, program}, options);
    r.out = Mask(osutil::ReadFile(bundle + "/out").value(), id, bundle);
    r.err = Mask(osutil::ReadFile(bundle + "/err").value(), id, bundle);
    results.push_back(r);
  }
  return results;
}

TEST(AgentLifecycleTest, SameAsRuncAtEveryStep) {
  testing::BecomeSubreaper();
  char tmpl[] = "/tmp/lifecycle.XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string root = dir + "/state";
  ASSERT_FALSE(testing::MakeBusyboxBundle(dir + "/direct"));
  ASSERT_FALSE(testing::MakeBusyboxBundle(dir + "/agent"));
  std::string agent = osutil::Getenv("TAVIK_BUILD_DIR") + "/cmd/tavik-agent/tavik-agent";

  auto direct = RunLifecycle(*osutil::LookPath("runc"), root, dir + "/direct", testing::UniqueContainerId("lc-direct"));
  auto through = RunLifecycle(agent, root, dir + "/agent", testing::UniqueContainerId("lc-agent"));
  for (std::size_t i = 0; i < kLifecycle.size(); ++i) {
    SCOPED_TRACE(kLifecycle[i].name);
    EXPECT_FALSE(through[i].timed_out);
    EXPECT_EQ(through[i].status, direct[i].status);
    EXPECT_EQ(through[i].out, direct[i].out);
    EXPECT_EQ(through[i].err, direct[i].err);
  }
  // The lifecycle really happened: runc reported each state on the way.
  EXPECT_NE(direct[1].out.find("\"status\": \"created\""), std::string::npos);
  EXPECT_NE(direct[3].out.find("\"status\": \"running\""), std::string::npos);
  EXPECT_NE(direct[5].out.find("\"status\": \"paused\""), std::string::npos);
  EXPECT_EQ(direct[9].status, 1);
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace tavik
