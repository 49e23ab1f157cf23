// What a job tells an operator and what it leaves: the agent's own cause in
// the answer, the JSON answer from the manifest, the namespace on the
// agent's command line, a failed location taken again by a retry, and the
// numbers. A fake agent first on PATH plays each outcome.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/daemon/container.h"
#include "pkg/daemon/metrics.h"
#include "pkg/daemon/namespace_root.h"
#include "pkg/daemon/report.h"
#include "pkg/daemon/settings.h"
#include "pkg/shim/manifest.h"
#include "tests/support/temp_dir.h"

namespace tavik::daemon {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads the whole file; a missing file yields an empty string.
std::string ReadAll(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds the form the HTTP service would decode, already wrapped in the Result that
// AdmitCheckpoint takes.
Result<FormValues> Form(std::initializer_list<std::pair<std::string, std::string>> fields) {
  FormValues form;
  for (const auto &[k, v] : fields) form.Add(k, v);
  return form;
}

class OperatorJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    ASSERT_FALSE(dir_.empty());
    bin_ = dir_ + "/bin";
    calls_ = dir_ + "/calls";
    fs::create_directory(bin_);
    // PATH gets the fake agent's directory first, so the lookup of tavik-agent finds the script;
    // TearDown restores the saved value.
    old_path_ = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (bin_ + ":/usr/bin:/bin").c_str(), 1);
    // Metrics are process-wide, so each test starts from zero to make its exact counts hold.
    metrics::ResetForTest();
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // The agent records its arguments, then runs `body` with the location in
  // $L (the checkpoint path it was given).
  void WriteAgent(const std::string &body) {
    std::string path = bin_ + "/tavik-agent";
    // Each run appends its argument line to calls_, letting a test check the command line the
    // daemon built.
    std::ofstream(path) << "#!/bin/sh\necho \"$*\" >> " << calls_ << "\nL=$TAVIK_CHECKPOINT_PATH\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }

  // Admits and runs one request like the HTTP service does.
  JobReport Run(std::initializer_list<std::pair<std::string, std::string>> fields) {
    auto admitted = AdmitCheckpoint(Form(fields));
    // A refusal is a plain string; wrapping it as the report's error lets tests treat both paths
    // alike.
    if (auto *body = std::get_if<std::string>(&admitted)) return JobReport("", "", "", NewError(*body));
    return RunCheckpointReport(std::move(std::get<CheckpointJob>(admitted)));
  }

  testing::TempDir temp_;
  std::string dir_, bin_, calls_, old_path_;
};

TEST_F(OperatorJobTest, FailedJobNamesTheAgentsCauseAndItsLocationServesTheRetry) {
  // Progress lines first, the cause last, as the agent writes them.
  WriteAgent(
      "mkdir -p $L/image && echo dump > $L/image/pages-1.img && echo x > $L/rootfs-diff.tar.partial\n"
      "echo '{}' > $L/network.json\n"
      "echo log >> $L/tavik-agent.log\necho 'begin checkpoint' >&2\n"
      "echo 'runc checkpoint: criu failed: type NOTIFY errno 0' >&2\nexit 1");
  const std::string location = dir_ + "/ckpt";
  JobReport failed = Run({{"container_id", "c1"}, {"location", location}});
  // The text answer ends with the agent's last stderr line, the cause, and leaves out its progress
  // line.
  EXPECT_EQ(failed.body, "checkpoint: c1 into " + location +
                             ", return: exit status 1: runc checkpoint: criu failed: type NOTIFY errno 0\n");
  json doc = json::parse(ReportJson(failed));
  EXPECT_EQ(doc["outcome"], "failed");
  EXPECT_EQ(doc["cause"], "exit status 1: runc checkpoint: criu failed: type NOTIFY errno 0");
  // The location holds only agent entries and no manifest, so the report offers it for a retry.
  EXPECT_EQ(doc["retry"], "the location holds only what this job left; a retry may name it again");

  // The retry takes the location again: the failed job's files are gone
  // before the agent starts, its log goes on.
  WriteAgent("ls $L > " + dir_ + "/seen\necho second >> $L/tavik-agent.log\nexit 0");
  JobReport retried = Run({{"container_id", "c1"}, {"location", location}});
  EXPECT_EQ(retried.body, "checkpoint: c1 into " + location + ", return: <nil>\n");
  // Only the log survived: the image directory, the partial tar and network.json were removed
  // before the second agent ran.
  EXPECT_EQ(ReadAll(dir_ + "/seen"), "tavik-agent.log\n");
  // The log is kept, not truncated, so the lines of both runs follow each other.
  EXPECT_EQ(ReadAll(location + "/tavik-agent.log"), "log\nsecond\n");

  // Anything the agent does not write makes the location someone else's.
  fs::remove_all(location);
  fs::create_directories(location + "/image");
  // notes.txt is no agent entry, so the directory is not a failed leftover and stays untouched.
  std::ofstream(location + "/notes.txt") << "mine";
  JobReport refused = Run({{"container_id", "c1"}, {"location", location}});
  EXPECT_EQ(refused.err.message(), "location '" + location + "' already exists");
  EXPECT_TRUE(fs::exists(location + "/notes.txt"));
  // The retry hint for a refused location asks for its removal instead.
  EXPECT_EQ(json::parse(ReportJson(refused))["retry"],
            "remove " + location + " before a retry, or name another location");
  // A complete checkpoint is never taken again either.
  fs::remove(location + "/notes.txt");
  // With the manifest present the directory counts as a finished checkpoint, which is never
  // emptied.
  std::ofstream(location + "/manifest.json") << "{}";
  EXPECT_EQ(Run({{"container_id", "c1"}, {"location", location}}).err.message(),
            "location '" + location + "' already exists");
}

TEST_F(OperatorJobTest, SuccessAnswersWithWhatTheManifestSays) {
  shim::Manifest m;
  m.container_id = "c1";
  m.ns = "default";
  m.image = "docker.io/library/busybox:latest";
  m.frozen_ms = 42;
  m.created = "2026-12-16T01:00:00Z";
  m.steps_ms = {{"pause", 1}, {"dump", 30}, {"rootfs_export", 9}, {"resume", 2}};
  m.files = {{"container.id", 3, "sha256:aa"},
             {"image/pages-1.img", 4096, "sha256:bb"},
             {"image/core-1.img", 100, "sha256:cc"},
             {"rootfs-diff.tar", 10240, "sha256:dd"}};
  // 14439 bytes, the figure the bytes counter must show after this job.
  m.total_bytes = 3 + 4096 + 100 + 10240;
  std::ofstream(dir_ + "/manifest") << shim::ManifestToJson(m);
  WriteAgent("cp " + dir_ + "/manifest $L/manifest.json");

  JobReport ok = Run({{"container_id", "c1"}, {"location", dir_ + "/ok"}});
  json doc = json::parse(ReportJson(ok));
  EXPECT_EQ(doc["outcome"], "success");
  EXPECT_EQ(doc["cause"], "");
  EXPECT_EQ(doc["container"], "c1");
  EXPECT_EQ(doc["namespace"], "default");  // from the manifest: none was asked
  EXPECT_EQ(doc["location"], dir_ + "/ok");
  // The expected digest is the one of the rootfs-diff.tar file.
  EXPECT_EQ(doc["digest"], "sha256:dd");
  EXPECT_EQ(doc["frozen_ms"], 42);
  EXPECT_EQ(doc["steps_ms"], json({{"pause", 1}, {"dump", 30}, {"rootfs_export", 9}, {"resume", 2}}));
  // image_bytes sums the files under image/: 4096 + 100 = 4196; diff_bytes is the size of
  // rootfs-diff.tar alone.
  EXPECT_EQ(doc["image_bytes"], 4196);
  EXPECT_EQ(doc["diff_bytes"], 10240);
  EXPECT_EQ(doc["total_bytes"], m.total_bytes);
  EXPECT_FALSE(doc.contains("retry"));

  std::string text = metrics::Render();
  EXPECT_NE(text.find("tavik_checkpoint_jobs_total{outcome=\"success\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("tavik_checkpoint_bytes_written_total 14439\n"), std::string::npos) << text;
  // frozen_ms 42 is 0.042 s, which falls within the 0.05 bucket and above the 0.025 one; the
  // labels are the %.17g forms of those bounds.
  EXPECT_NE(text.find("tavik_checkpoint_frozen_seconds_bucket{le=\"0.050000000000000003\"} 1\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("tavik_checkpoint_frozen_seconds_bucket{le=\"0.025000000000000001\"} 0\n"), std::string::npos)
      << text;
  // The job's handle is gone by now, so the gauge is back to zero.
  EXPECT_NE(text.find("tavik_checkpoint_jobs_in_flight 0\n"), std::string::npos) << text;
}

TEST_F(OperatorJobTest, NamespaceIsCheckedAndGivenToTheAgentAsItsStateRoot) {
  WriteAgent("exit 0");
  struct Case {
    std::string ns;
    std::string refusal;  // empty: admitted
  };
  // Dotted names pass, and an empty one is admitted for the agent's own choice, while spaces, path
  // elements and a leading dash are refused.
  for (const Case &c : std::vector<Case>{{"team-a", ""},
                                         {"k8s.io", ""},
                                         {"", ""},
                                         {"a b", "invalid namespace: 'a b'\n"},
                                         {"../etc", "invalid namespace: '../etc'\n"},
                                         {"-x", "invalid namespace: '-x'\n"}}) {
    // Only admission is checked here, so /tmp/x is never claimed.
    auto admitted = AdmitCheckpoint(Form({{"container_id", "c1"}, {"location", "/tmp/x"}, {"namespace", c.ns}}));
    if (c.refusal.empty()) {
      ASSERT_TRUE(std::holds_alternative<CheckpointJob>(admitted)) << c.ns;
      EXPECT_EQ(std::get<CheckpointJob>(admitted).ns, c.ns);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(admitted)) << c.ns;
      EXPECT_EQ(std::get<std::string>(admitted), c.refusal);
    }
  }

  JobReport ok = Run({{"container_id", "c1"}, {"location", dir_ + "/ns"}, {"namespace", "team-a"}});
  EXPECT_FALSE(ok.err) << ok.body;
  const std::string call = ReadAll(calls_);
  // The call starts with --root and an absolute state root. The namespace ends that root just
  // before the checkpoint subcommand, the image path and the container id.
  EXPECT_EQ(call.rfind("--root /", 0), 0u) << call;
  EXPECT_NE(call.find("/team-a checkpoint --image-path " + dir_ + "/ns c1\n"), std::string::npos) << call;
  EXPECT_EQ(json::parse(ReportJson(ok))["namespace"], "team-a");
}

TEST(NamespaceRootTest, FollowsTheAgentsRuntimeRoot) {
  testing::TempDir dir;
  const std::string config = dir.path() + "/tavik-agent.json";
  // Without a file the default runtime root is used.
  EXPECT_EQ(NamespaceRoot("team-a", config), "/run/containerd/runc/team-a");  // no file
  // Each ofstream truncates and rewrites the file before the next lookup.
  std::ofstream(config) << R"({"runtime_root": "/run/other//runc/"})";
  // The configured root is cleaned: doubled and trailing slashes go.
  EXPECT_EQ(NamespaceRoot("team-a", config), "/run/other/runc/team-a");
  std::ofstream(config) << R"({"runtime_root": "relative"})";
  // A relative root is ignored, as the agent would refuse it.
  EXPECT_EQ(NamespaceRoot("team-a", config), "/run/containerd/runc/team-a");
  std::ofstream(config) << "not json";
  EXPECT_EQ(NamespaceRoot("team-a", config), "/run/containerd/runc/team-a");
}

TEST(ReportTest, AcceptFieldAndRefusals) {
  // The media type matches case-insensitively and anywhere in the list, even with a q parameter.
  for (const char *accept : {"application/json", "Application/JSON", "text/plain, application/json;q=0.9"}) {
    EXPECT_TRUE(WantsJson(accept)) << accept;
  }
  // Empty, wildcard and other types get the text answer.
  for (const char *accept : {"", "*/*", "text/plain"}) EXPECT_FALSE(WantsJson(accept)) << accept;
  // A refused value may hold any byte; the answer stays valid JSON.
  json doc = json::parse(RefusalJson("invalid container id: '\xff\x01'\n"));
  EXPECT_EQ(doc["outcome"], "refused");
  // Only the prefix of the cause is compared, leaving the refused bytes themselves unchecked.
  EXPECT_EQ(doc["cause"].get<std::string>().rfind("invalid container id: '", 0), 0u);
}

TEST(MetricsTest, HistogramsAreCumulativeAndDetachedJobsKeepOutOfTheDuration) {
  metrics::ResetForTest();
  // Durations 0.7, 12 and 400 s are observed into the duration histogram; the detached job's 0 is
  // counted by outcome only.
  metrics::JobEnded(metrics::Outcome::kSuccess, 0.7, 20, 100);
  metrics::JobEnded(metrics::Outcome::kFailed, 12, -1, -1);
  metrics::JobEnded(metrics::Outcome::kTimeout, 400, -1, -1);
  metrics::JobEnded(metrics::Outcome::kDetached, 0, -1, -1);
  metrics::AdmissionRefused();
  metrics::ContainerResumed();
  auto held = metrics::Render();
  // 0.7 and 12 are at most 20, while 400 exceeds every bound, so only +Inf and count reach 3. The
  // sum 412.7 prints through %.17g. Only the success job had a frozen time or bytes; the others
  // passed -1.
  for (const char *line : {
           "tavik_checkpoint_jobs_total{outcome=\"success\"} 1\n",
           "tavik_checkpoint_jobs_total{outcome=\"failed\"} 1\n",
           "tavik_checkpoint_jobs_total{outcome=\"timeout\"} 1\n",
           "tavik_checkpoint_jobs_total{outcome=\"detached\"} 1\n",
           "tavik_checkpoint_duration_seconds_bucket{le=\"0.5\"} 0\n",
           "tavik_checkpoint_duration_seconds_bucket{le=\"1\"} 1\n",
           "tavik_checkpoint_duration_seconds_bucket{le=\"20\"} 2\n",
           "tavik_checkpoint_duration_seconds_bucket{le=\"300\"} 2\n",
           "tavik_checkpoint_duration_seconds_bucket{le=\"+Inf\"} 3\n",
           "tavik_checkpoint_duration_seconds_count 3\n",
           "tavik_checkpoint_duration_seconds_sum 412.69999999999999\n",
           "tavik_checkpoint_frozen_seconds_count 1\n",
           "tavik_checkpoint_bytes_written_total 100\n",
           "tavik_admissions_refused_total 1\n",
           "tavik_containers_resumed_after_fault_total 1\n",
           "# TYPE tavik_checkpoint_jobs_in_flight gauge\n",
       }) {
    EXPECT_NE(held.find(line), std::string::npos) << line << held;
  }
}

}  // namespace
}  // namespace tavik::daemon
