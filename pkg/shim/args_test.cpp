/*
 * Table tests of initShimArgs, which maps an argument list and the checkpoint-path environment
 * variable to a handler, bundle, root, image path and container id, and of shimArgs::updateRoot,
 * which picks a state root under Config().RuntimeRoot. Both tests change process-wide state, the
 * environment variable and the configured runtime root, and set it for each case so that no case
 * depends on the one before.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>

#include "pkg/osutil/osutil.h"
#include "pkg/shim/checkpoint.h"
#include "pkg/shim/config.h"
#include "pkg/shim/restore.h"
#include "pkg/shim/shim.h"
#include "pkg/shim/start.h"

namespace tavik::shim {
namespace {

// cmd is nullptr where no handler is chosen and the line only passes through; a non-empty error
// means parsing must fail with exactly that message, and the other fields are then not compared.
struct DispatchCase {
  const char *name;
  std::vector<std::string> args;
  const char *checkpoint_env;  // nullptr: unset
  execCmd cmd;
  std::string bundle, root, ckpt, id, error;
};

TEST(InitShimArgsTest, Dispatch) {
  // The table fixes these rules: the last element is the container id, never a command word; of
  // several words the last recognised one wins; checkpoint is chosen only with a non-empty
  // environment path, else the earlier word stays; resume takes the environment path unless
  // --image-path follows the word; an option's value is still examined as a word; a joined
  // "--root=/x" is not an option; and an option without a value fails.
  const DispatchCase cases[] = {
      {"version passes through", {"tavik-agent", "--version"}, nullptr, nullptr, "", "", "", "--version", ""},
      {"state passes through", {"a", "--root", "/r", "state", "c1"}, nullptr, nullptr, "", "/r", "", "c1", ""},
      {"create", {"a", "--root", "/r", "create", "--bundle", "/b", "c1"}, nullptr, screate, "/b", "/r", "", "c1", ""},
      {"start", {"a", "start", "c1"}, nullptr, sstart, "", "", "", "c1", ""},
      {"checkpoint without env",
       {"a", "checkpoint", "--image-path", "/l", "c1"},
       nullptr,
       nullptr,
       "",
       "",
       "/l",
       "c1",
       ""},
      {"checkpoint with empty env", {"a", "checkpoint", "c1"}, "", nullptr, "", "", "", "c1", ""},
      {"checkpoint with env",
       {"a", "checkpoint", "--image-path", "/l", "c1"},
       "/l",
       scheckpoint,
       "",
       "",
       "/l",
       "c1",
       ""},
      {"resume without env", {"a", "resume", "c1"}, nullptr, nullptr, "", "", "", "c1", ""},
      {"resume takes env path", {"a", "resume", "c1"}, "/env", sresume, "", "", "/env", "c1", ""},
      {"image-path after resume wins",
       {"a", "resume", "--image-path", "/opt", "c1"},
       "/env",
       sresume,
       "",
       "",
       "/opt",
       "c1",
       ""},
      {"env after image-path wins",
       {"a", "--image-path", "/opt", "resume", "c1"},
       "/env",
       sresume,
       "",
       "",
       "/env",
       "c1",
       ""},
      {"later word wins", {"a", "create", "start", "c1"}, nullptr, sstart, "", "", "", "c1", ""},
      {"checkpoint without env keeps earlier",
       {"a", "create", "checkpoint", "c1"},
       nullptr,
       screate,
       "",
       "",
       "",
       "c1",
       ""},
      {"value examined as word", {"a", "--bundle", "start", "c1"}, nullptr, sstart, "start", "", "", "c1", ""},
      // The last element is the container id, never the command.
      {"container named start", {"a", "state", "start"}, nullptr, nullptr, "", "", "", "start", ""},
      {"container named create", {"a", "kill", "create"}, nullptr, nullptr, "", "", "", "create", ""},
      {"container named checkpoint", {"a", "kill", "checkpoint"}, "/l", nullptr, "", "", "", "checkpoint", ""},
      {"container named resume", {"a", "delete", "resume"}, "/env", nullptr, "", "", "", "resume", ""},
      {"container named like the command", {"a", "start", "start"}, nullptr, sstart, "", "", "", "start", ""},
      {"container named create keeps the earlier command",
       {"a", "checkpoint", "create"},
       "/l",
       scheckpoint,
       "",
       "",
       "",
       "create",
       ""},
      {"-b short form", {"a", "create", "-b", "/b", "c1"}, nullptr, screate, "/b", "", "", "c1", ""},
      {"later option wins",
       {"a", "--root", "/r1", "--root", "/r2", "state", "c1"},
       nullptr,
       nullptr,
       "",
       "/r2",
       "",
       "c1",
       ""},
      {"joined value not recognised", {"a", "--root=/x", "create", "c1"}, nullptr, screate, "", "", "", "c1", ""},
      {"words are case-sensitive", {"a", "Create", "START", "c1"}, nullptr, nullptr, "", "", "", "c1", ""},
      {"program name only", {"a"}, nullptr, nullptr, "", "", "", "a", ""},
      {"root without value", {"a", "state", "--root"}, nullptr, nullptr, "", "", "", "", "--root require value"},
      {"-b without value", {"a", "create", "-b"}, nullptr, nullptr, "", "", "", "", "--bundle require value"},
      {"bundle without value", {"a", "--bundle"}, nullptr, nullptr, "", "", "", "", "--bundle require value"},
      {"image-path without value",
       {"a", "checkpoint", "--image-path"},
       "/l",
       nullptr,
       "",
       "",
       "",
       "",
       "--image-path require value"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Set or cleared on every case, since a value left by an earlier case would turn a checkpoint
    // or resume line into a handler call.
    if (c.checkpoint_env) {
      ::setenv(kCheckpointPathEnv, c.checkpoint_env, 1);
    } else {
      ::unsetenv(kCheckpointPathEnv);
    }
    auto parsed = initShimArgs(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed->cmd, c.cmd);
    EXPECT_EQ(parsed->bundle, c.bundle);
    EXPECT_EQ(parsed->root, c.root);
    EXPECT_EQ(parsed->ckptPath, c.ckpt);
    EXPECT_EQ(parsed->containerID, c.id);
  }
  ::unsetenv(kCheckpointPathEnv);
}

// The tree holds base/default/c1 and base/flat as directories and base/default/file-id as an empty
// file, so that each branch of updateRoot is met: a given root is kept, base itself is taken when
// the id is directly below it, base/default when stat finds any kind of file there, and the CRI
// namespace when the id is in neither.
TEST(UpdateRootTest, ChoosesTheDirectoryThatHoldsTheContainer) {
  char tmpl[] = "/tmp/update_root.XXXXXX";
  std::string base = ::mkdtemp(tmpl);
  Config().RuntimeRoot = base;
  ASSERT_FALSE(osutil::MkdirAll(base + "/default/c1", 0750));
  ASSERT_FALSE(osutil::MkdirAll(base + "/flat", 0750));
  ASSERT_FALSE(osutil::WriteFile(base + "/default/file-id", "", 0600));

  struct Case {
    std::string id, given_root, want;
  };
  // updateRoot looks in base before base/default, so an id directly below the root would win over
  // one in the default namespace.
  const Case cases[] = {
      {"c1", "/given", "/given"},          // --root wins
      {"c1", "", base + "/default"},       // containerd's default namespace
      {"flat", "", base},                  // directly below the root
      {"file-id", "", base + "/default"},  // any kind of file counts
      {"c2", "", base + "/k8s.io"},        // nowhere: the CRI namespace
  };
  for (const auto &c : cases) {
    shimArgs args;
    args.containerID = c.id;
    args.root = c.given_root;
    // For c2 both stats fail with ENOENT, so the root becomes base/k8s.io.
    args.updateRoot();
    EXPECT_EQ(args.root, c.want) << c.id;
  }
  std::system(("rm -rf " + base).c_str());
}

}  // namespace
}  // namespace tavik::shim
