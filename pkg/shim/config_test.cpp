// Runs in a private mount namespace: the real "/etc/tavik-agent.json" and
// "/var/log/tavik-agent.log" are used and the host's stay untouched.
#include "pkg/shim/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/osutil/osutil.h"

namespace tavik::shim {
namespace {

// Every test works on this one fixed path, so SetUp and TearDown remove it and reset Config(), and
// no test sees another test's file or decoded fields.
constexpr char kPath[] = "/etc/tavik-agent.json";

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unlink(kPath);
    Config() = ShimConfig{};
  }
  void TearDown() override {
    ::unlink(kPath);
    Config() = ShimConfig{};
  }
  // Writes with mode 0600 first and only then applies `mode` and the owner, so a test can make a
  // file that the loader must refuse; changing the owner needs the privilege to chown.
  static void Write(const std::string &text, mode_t mode = 0600, uid_t uid = 0, gid_t gid = 0) {
    // These ASSERTs sit in a void helper, so a failure returns from Write only and the calling
    // test carries on with the file as it stands.
    ASSERT_FALSE(osutil::WriteFile(kPath, text, 0600));
    ASSERT_EQ(::chmod(kPath, mode), 0);
    ASSERT_EQ(::chown(kPath, uid, gid), 0);
  }
};

TEST_F(ConfigTest, MissingFileMeansDefaults) {
  // An absent file is no error: every field takes its default and FrozenWindow turns the text "60"
  // into 60 seconds.
  ASSERT_FALSE(initAgentConfig(kPath));
  EXPECT_EQ(Config().EngineName, "containerd");
  EXPECT_EQ(Config().EngineSocket, "/run/containerd/containerd.sock");
  EXPECT_EQ(Config().RuntimeBinary, "runc");
  EXPECT_EQ(Config().RuntimeRoot, "/run/containerd/runc");
  EXPECT_EQ(Config().FrozenDeadline, "60");
  EXPECT_EQ(Config().FrozenWindow(), std::chrono::seconds(60));
  // Reading the configuration logs to the shared agent log.
  EXPECT_EQ(::access("/var/log/tavik-agent.log", F_OK), 0);
}

TEST_F(ConfigTest, FileChecksAndDecoding) {
  // Each case is a file's text, mode and owner with the message expected from initAgentConfig:
  // empty means accepted, "*" means any error.
  struct Case {
    const char *name;
    std::string text;
    mode_t mode;
    uid_t uid;
    std::string error;  // empty: accepted
  };
  // The prefix {"engine_name": " is 17 bytes: `big` is 5019 bytes with its value still open at
  // byte 4096, `cut4096` is exactly 4096 bytes with no closing quote, and `trailing` is a complete
  // 23-byte object followed by 5800 '#'.
  std::string big = "{\"engine_name\": \"" + std::string(5000, 'a') + "\"}";
  std::string cut4096 = "{\"engine_name\": \"" + std::string(4096 - 17, 'a');
  std::string trailing = "{\"engine_name\": \"mock\"}" + std::string(5800, '#');
  // Only the permission bits are compared (04600 passes); a file longer than the limit gives the
  // size error, a file ending within it gives the truncated-JSON error with its length, and bytes
  // past a complete object are never an error.
  const Case cases[] = {
      {"0644", "{}", 0644, 0, "agent config file with invalid mode: -rw-r--r--"},
      {"0400", "{}", 0400, 0, "agent config file with invalid mode: -r--------"},
      {"setuid bit is not compared", "{}", 04600, 0, ""},
      {"owner", "{}", 0600, 1000, "agent config file with invalid owner: 1000:0"},
      {"empty", "", 0600, 0, "agent config file /etc/tavik-agent.json is an empty file"},
      {"white space only", " \n\t", 0600, 0,
       "agent config file /etc/tavik-agent.json is an empty file (white space only)"},
      {"object past 4096 bytes", big, 0600, 0, "agent config file size great than limit: 4096"},
      {"truncated small file", "{\"engine_name\": \"mo", 0600, 0,
       "agent config file /etc/tavik-agent.json is truncated JSON: it ends after 19 bytes inside its value"},
      // Exactly at the limit, nothing was cut by it: the file itself ends early.
      {"truncated at exactly 4096 bytes", cut4096, 0600, 0,
       "agent config file /etc/tavik-agent.json is truncated JSON: it ends after 4096 bytes inside its value"},
      {"bytes after the object", trailing, 0600, 0, ""},
      {"wrong type", "{\"engine_name\": 5}", 0600, 0,
       "cannot unmarshal number into config field engine_name of type string"},
      {"syntax error", "{engine}", 0600, 0, "*"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Reset before each case, because one case's decoded fields would otherwise carry into the
    // next.
    Config() = ShimConfig{};
    Write(c.text, c.mode, c.uid);
    Error err = initAgentConfig(kPath);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else if (c.error == "*") {
      EXPECT_TRUE(err);
    } else {
      EXPECT_EQ(err.message(), c.error);
    }
    // Defaults fill every field on every way out.
    EXPECT_FALSE(Config().RuntimeRoot.empty());
  }
}

// A directory fails the mode check, its type letter shown in the message; a link is followed, so a
// link to nothing is an error and not defaults, and once its target exists the target's contents
// are read.
TEST_F(ConfigTest, DirectoryAndSymbolicLink) {
  ASSERT_EQ(::mkdir(kPath, 0700), 0);
  EXPECT_EQ(initAgentConfig(kPath).message(), "agent config file with invalid mode: drwx------");
  ASSERT_EQ(::rmdir(kPath), 0);

  // A link to nothing is a configuration someone meant to have, not a
  // missing one.
  ASSERT_EQ(::symlink("/etc/tavik-real.json", kPath), 0);
  EXPECT_EQ(initAgentConfig(kPath).message(),
            "agent config file /etc/tavik-agent.json is a dangling link to /etc/tavik-real.json");

  ASSERT_FALSE(osutil::WriteFile("/etc/tavik-real.json", "{\"engine_name\": \"mock\"}", 0600));
  EXPECT_FALSE(initAgentConfig(kPath));
  EXPECT_EQ(Config().EngineName, "mock");
  ::unlink("/etc/tavik-real.json");
}

// Keys match whatever their case and the last one wins, a null keeps the earlier value, an empty
// string gets the default, and unknown keys are skipped with their nested arrays and objects.
TEST_F(ConfigTest, KeysIgnoreCaseLastWinsNullKeeps) {
  Write(R"({"ENGINE_NAME": "first", "engine_name": "second", "Engine_Name": "third",
            "runtime_binary": "crun", "runtime_binary": null, "engine_socket": "", "other": [1, {"x": 2}]})");
  ASSERT_FALSE(initAgentConfig(kPath));
  EXPECT_EQ(Config().EngineName, "third");
  EXPECT_EQ(Config().RuntimeBinary, "crun");
  EXPECT_EQ(Config().EngineSocket, "/run/containerd/containerd.sock");  // empty means default
}

TEST_F(ConfigTest, UnknownEngineIsNamedInTheSharedLog) {
  Write(R"({"engine_name": "dockerd"})");
  ASSERT_FALSE(initAgentConfig(kPath));
  // "dockerd" passes checkAndFormat, being plain lowercase letters; only WarnUnknownEngine reacts
  // to it, by writing its line to the shared log.
  ASSERT_FALSE(Config().checkAndFormat());
  Config().WarnUnknownEngine();
  auto log = osutil::ReadFile("/var/log/tavik-agent.log");
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find("unknown engine dockerd, using containerd on /run/containerd/containerd.sock\n"),
            std::string::npos)
      << *log;
}

TEST_F(ConfigTest, CheckAndFormat) {
  struct Case {
    ShimConfig in;
    std::string error;
    // The socket and root expected after normalisation; compared only when the case is accepted.
    std::string socket = "", root = "";  // normalised values when accepted
  };
  const std::string long128(128, 'a'), long129(129, 'a');
  // Normalising removes doubled slashes, "." parts and a trailing slash; an engine name may have
  // 128 characters but not 129 and no hyphen, the socket must be absolute and end in ".sock", the
  // runtime binary may not hold a dot, and the root must be absolute.
  const Case cases[] = {
      {{"containerd", "/run//containerd/containerd.sock", "runc", "/run/containerd/runc/"},
       "",
       "/run/containerd/containerd.sock",
       "/run/containerd/runc"},
      {{long128, "/x/./c.sock", "runc", "/r"}, "", "/x/c.sock", "/r"},
      {{long129, "/c.sock", "runc", "/r"}, "invalid engine name: " + long129},
      {{"con-tainerd", "/c.sock", "runc", "/r"}, "invalid engine name: con-tainerd"},
      {{"containerd", "run/c.sock", "runc", "/r"}, "invalid engine socket: run/c.sock"},
      {{"containerd", "/run/c.socket", "runc", "/r"}, "invalid engine socket: /run/c.socket"},
      {{"containerd", ".sock", "runc", "/r"}, "invalid engine socket: .sock"},
      {{"containerd", "/c.sock", "runc.v2", "/r"}, "invalid runtime binary: runc.v2"},
      {{"containerd", "/c.sock", "runc", "run/containerd"}, "invalid runtime root: run/containerd"},
  };
  // Braced initialisation fills the first four fields in declaration order: EngineName,
  // EngineSocket, RuntimeBinary, RuntimeRoot.
  ShimConfig tcp{"containerd", "/c.sock", "runc", "/r"};
  tcp.TcpConnections = "keep";
  EXPECT_FALSE(tcp.checkAndFormat());
  tcp.TcpConnections = "drop\n";
  // Only "close" or "keep" is accepted, and the refused value is quoted with its newline escaped.
  EXPECT_EQ(tcp.checkAndFormat().message(), "invalid tcp connections: \"drop\\n\": want close or keep");
  // Each case is copied, because checkAndFormat rewrites the fields of the config it checks and
  // `cases` is const.
  for (auto c : cases) {
    Error err = c.in.checkAndFormat();
    EXPECT_EQ(err ? err.message() : "", c.error);
    if (!err) {
      EXPECT_EQ(c.in.EngineSocket, c.socket);
      EXPECT_EQ(c.in.RuntimeRoot, c.root);
    }
  }
}

TEST_F(ConfigTest, FrozenDeadline) {
  struct Case {
    std::string json;  // the value as it stands in the file
    long seconds;      // 0: rejected
  } cases[] = {
      {R"("60")", 60},
      {R"("1")", 1},
      {R"("86400")", 86400},
      {R"("007")", 7},
      {R"("")", 60},
      {"null", 60},
      {R"("0")", 0},
      {R"("-5")", 0},
      {R"("1.5")", 0},
      {R"(" 60")", 0},
      {R"("60s")", 0},
      {R"("abc")", 0},
      {R"("86401")", 0},
      {R"("99999999999999999999")", 0},
      {"30", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    Config() = ShimConfig{};
    Write(R"({"frozen_deadline": )" + c.json + "}");
    Error err = initAgentConfig(kPath);
    // The decoder only stores the text; the range check happens in checkAndFormat, so both steps
    // must run before the result is judged.
    if (!err) err = Config().checkAndFormat();
    if (c.seconds == 0) {
      ASSERT_TRUE(err);
      // A number is the decoder's type error; a bad text names itself.
      if (c.json[0] == '"') {
        // rfind at position 0 checks that the message starts with the expected text.
        EXPECT_EQ(err.message().rfind("invalid frozen deadline: " + c.json, 0), 0u) << err.message();
      }
    } else {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(Config().FrozenWindow(), std::chrono::seconds(c.seconds));
    }
  }
}

// The type letter comes first, and setuid, setgid and sticky each add a letter before the nine
// permission letters, so with every special bit set the text is twelve characters long.
TEST(ModeTextTest, TypeAndSpecialBits) {
  EXPECT_EQ(ModeText(S_IFREG | 0644), "-rw-r--r--");
  EXPECT_EQ(ModeText(S_IFDIR | 0750), "drwxr-x---");
  EXPECT_EQ(ModeText(S_IFCHR | 0666), "Dcrw-rw-rw-");
  EXPECT_EQ(ModeText(S_IFIFO | 0600), "prw-------");
  EXPECT_EQ(ModeText(S_IFREG | S_ISUID | S_ISGID | S_ISVTX | 0600), "ugtrw-------");
}

}  // namespace
}  // namespace tavik::shim
