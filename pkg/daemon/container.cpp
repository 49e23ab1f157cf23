#include "pkg/daemon/container.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>

#include "pkg/daemon/jobs.h"
#include "pkg/daemon/location.h"
#include "pkg/daemon/metrics.h"
#include "pkg/daemon/namespace_root.h"
#include "pkg/daemon/paused.h"
#include "pkg/daemon/settings.h"
#include "pkg/glog/glog.h"
#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "pkg/osutil/unique_fd.h"
#include "pkg/process/process.h"
#include "pkg/semaphore/semaphore.h"
#include "pkg/shim/manifest.h"
#include "pkg/strconv/strconv.h"
#include "pkg/validate/validate.h"

namespace tavik::daemon {

const Error ErrCheckpointTimeout = NewError("checkpoint timeout");
const Error ErrCheckpointTimeoutResumeFailed =
    NewError("checkpoint timeout: failed to resume container after process termination");
const Error ErrCheckpointKillDefeatedResumed =
    NewError("checkpoint timeout and kill defeated: container resume succeed");
const Error ErrCheckpointKillDefeatedResumeFailed =
    NewError("checkpoint timeout and kill defeated: resume container failed");

namespace {

constexpr std::size_t kMaxJobs = 8;
constexpr const char *kAgent = "tavik-agent";

semaphore::Semaphore &AdmissionSet() {
  static semaphore::Semaphore set(kMaxJobs);
  return set;
}

// The agent found anew for every run. A match through an empty or relative
// PATH entry depends on the working directory, so it is refused.
Result<std::string> LookAgent() {
  Result<std::string> path = osutil::LookPath(kAgent);
  if (!path.ok()) return path.error();
  if (path->empty() || (*path)[0] != '/') {
    return Errorf("exec: %q: cannot run executable found relative to current directory", kAgent);
  }
  return path;
}

std::vector<std::string> AgentEnv(const std::string &location, const std::string &tcp_connections = "") {
  std::vector<std::string> env = osutil::Environ();
  // Last, so they win over values the daemon inherited.
  env.push_back("TAVIK_CHECKPOINT_PATH=" + location);
  env.push_back("TAVIK_TCP_CONNECTIONS=" + tcp_connections);
  return env;
}

// The last line the agent wrote, where it puts the cause of its failure.
std::string LastLine(int fd) {
  char buf[4096];
  off_t size = ::lseek(fd, 0, SEEK_END);
  off_t from = size > static_cast<off_t>(sizeof buf) ? size - static_cast<off_t>(sizeof buf) : 0;
  ssize_t n = ::pread(fd, buf, sizeof buf, from);
  if (n <= 0) return "";
  std::string text(buf, static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  auto nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

// The job's outcome once the agent has ended otherwise than by success
// and without a time-out: the agent resumes the container itself when it
// fails, but an agent that was killed cannot, so a pause record it left
// is acted on here.
Error AfterAgentFailure(const std::string &id, ClaimedLocation &claim, Error err) {
  claim.RemoveIfEmpty();
  LeftPause left = ResumeLeftPause(id, claim.path());
  if (left.err) return Errorf("%w, and the container it left paused was not resumed: %v", err, left.err);
  if (left.found) metrics::ContainerResumed();
  return err;
}

// The agent of a time-out 0 job, on a thread of its own that keeps the
// job's token (and with it one of the places for jobs) until the agent
// ends, so that the agents running at once stay within the admission set.
Error RunDetached(const std::string &id, const std::string &ns, const std::string &agent, ClaimedLocation claim,
                  Token token, const std::string &tcp) {
  auto listed = ListRunningJob({id, ns, claim.path(), true, std::chrono::steady_clock::now()});
  auto state = std::make_shared<std::tuple<ClaimedLocation, Token>>(std::move(claim), std::move(token));
  try {
    std::thread([id, ns, agent, state, listed, tcp] {
      auto &[claim, token] = *state;
      auto [code, err] = process::RunCmd(agent, AgentArgs(ns, {"checkpoint", "--image-path", claim.path(), id}),
                                         AgentEnv(claim.path(), tcp), -1);
      (void)code;
      if (!err) {
        glog::Infof("detached checkpoint %s into %s finished successfully", id, claim.path());
      } else {
        err = AfterAgentFailure(id, claim, err);
        glog::Infof("detached checkpoint %s into %s failed: %v", id, claim.path(), err);
      }
      token.Release();
    }).detach();
  } catch (const std::system_error &e) {
    auto &[claim, token] = *state;
    claim.RemoveIfEmpty();
    return Errorf("failed to start command: %w", SysError(e.code().value()));
  }
  return {};
}

// The job's numbers: the frozen window and the bytes from the manifest the
// agent wrote last, when it wrote one.
void RecordJobMetrics(const JobReport &report) {
  using metrics::Outcome;
  Outcome outcome = report.detached && !report.err ? Outcome::kDetached
                    : !report.err                  ? Outcome::kSuccess
                    : report.timed_out             ? Outcome::kTimeout
                                                   : Outcome::kFailed;
  std::int64_t frozen_ms = -1, bytes = -1;
  if (outcome == Outcome::kSuccess) {
    auto manifest = shim::ReadManifest(report.location);
    if (manifest.ok() && manifest->has_value()) {
      frozen_ms = (*manifest)->frozen_ms;
      bytes = (*manifest)->total_bytes;
    }
  }
  metrics::JobEnded(outcome, static_cast<double>(report.duration_ms) / 1000.0, frozen_ms, bytes);
}

}  // namespace

std::vector<std::string> AgentArgs(const std::string &ns, std::vector<std::string> command) {
  if (ns.empty()) return command;
  std::vector<std::string> args{"--root", NamespaceRoot(ns, layout::kAgentConfig)};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

std::optional<Token> TakeToken(const std::string &id) {
  if (AdmissionSet().Acquire(id)) return std::nullopt;
  return Token(id);
}

void Token::Release() {
  if (!held_) return;
  held_ = false;
  AdmissionSet().Release(id_);
}

Result<std::string> formatLocation(const std::string &location) {
  if (location.empty()) return NewError("empty location");
  // The location becomes a path and an argument of the agent: a NUL byte
  // would cut it short (another place than the one named would be written),
  // and a control character would break the one-line answer and the log.
  for (unsigned char c : location) {
    if (c < 0x20 || c == 0x7f) return Errorf("invalid character in location: %q", location);
  }
  if (location[0] == '/') return osutil::CleanPath(location);
  std::string joined = osutil::JoinPath(workDir, location);
  // Below "/" is everything absolute; elsewhere the text must continue
  // the work directory's with a "/".
  bool inside = joined == workDir || workDir == "/" ||
                (joined.size() > workDir.size() && joined.compare(0, workDir.size(), workDir) == 0 &&
                 joined[workDir.size()] == '/');
  if (!inside) return Errorf("invalid relative path: %s", EscapeControls(location));
  return joined;
}

std::variant<std::string, CheckpointJob> AdmitCheckpoint(const Result<FormValues> &form) {
  if (!form.ok()) {
    glog::Infof("Invalid http request");
    return std::string("Invalid http request\n");
  }
  // Values that were refused are echoed escaped: a control character sent
  // in a field must not break the one-line answer or forge a log line.
  std::string id = form->Get("container_id");
  if (!validate::ValidateContainerID(id)) {
    glog::Infof("invalid container id: '%s'", EscapeControls(id));
    return Sprintf("invalid container id: '%s'\n", EscapeControls(id));
  }
  Result<std::string> location = formatLocation(form->Get("location"));
  if (!location.ok()) {
    glog::Infof("invalid location: %v", location.error());
    return Sprintf("invalid location: %v\n", location.error());
  }
  std::string timeout_text = form->Get("timeout");
  std::int64_t timeout = -1;
  if (!timeout_text.empty()) {
    std::optional<std::int64_t> parsed = strconv::ParseInt64(timeout_text);
    if (!parsed) {
      glog::Infof("invalid timeout: %s, require int[intmin-intmax]", EscapeControls(timeout_text));
      return Sprintf("invalid timeout: %s, require int[intmin-intmax]\n", EscapeControls(timeout_text));
    }
    timeout = *parsed;
  }
  std::string tcp_connections = form->Get("tcp_connections");
  if (!tcp_connections.empty() && tcp_connections != "close" && tcp_connections != "keep") {
    glog::Infof("invalid tcp_connections: %s, require close or keep", EscapeControls(tcp_connections));
    return Sprintf("invalid tcp_connections: %s, require close or keep\n", EscapeControls(tcp_connections));
  }
  // The namespace becomes a directory name under runc's root: the same
  // rule as containerd's own for namespaces keeps it one plain element.
  std::string ns = form->Get("namespace");
  if (!ns.empty() && !validate::ValidateContainerID(ns)) {
    glog::Infof("invalid namespace: '%s'", EscapeControls(ns));
    return Sprintf("invalid namespace: '%s'\n", EscapeControls(ns));
  }
  if (Error err = AdmissionSet().Acquire(id)) {
    metrics::AdmissionRefused();
    std::string body = Sprintf("acquire token failed: %v\n", err);
    glog::Infof("%s", body);
    return body;
  }
  bool in_work_dir = form->Get("location")[0] != '/';
  return CheckpointJob{id,           std::move(location).value(), timeout, Token(id), in_work_dir, tcp_connections,
                       std::move(ns)};
}

std::string RunCheckpoint(CheckpointJob job) { return RunCheckpointReport(std::move(job)).body; }

JobReport RunCheckpointReport(CheckpointJob job) {
  // The location may hold any byte but NUL and C0 controls, and a job's
  // error may carry the agent's output: both are escaped into the one line.
  const std::string location = EscapeControls(job.location);
  glog::Infof("begin checkpoint: %s into %s", job.id, location);
  const auto started = std::chrono::steady_clock::now();
  JobReport report(job.id, job.ns, job.location, {});
  report.detached = job.timeout == 0;
  Error err = doCheckpoint(job);
  report.err = err;
  report.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  report.timed_out =
      err && (Is(err, ErrCheckpointTimeout) || Is(err, ErrCheckpointTimeoutResumeFailed) ||
              Is(err, ErrCheckpointKillDefeatedResumed) || Is(err, ErrCheckpointKillDefeatedResumeFailed));
  const std::string result = err ? EscapeControls(err.message()) : "<nil>";
  if (err) {
    glog::Infof("checkpoint %s failed: %s", job.id, result);
  } else {
    glog::Infof("checkpoint %s finished successfully", job.id);
  }
  report.body = Sprintf("checkpoint: %s into %s, return: %s\n", job.id, location, result);
  RecordJobMetrics(report);
  // Free before the client can hold the response, so that its next request
  // for this container is admitted; a detached job took the token along.
  job.token.Release();
  return report;
}

std::string checkpointOps(const Result<FormValues> &form) {
  auto admitted = AdmitCheckpoint(form);
  if (auto *body = std::get_if<std::string>(&admitted)) return *body;
  return RunCheckpoint(std::move(std::get<CheckpointJob>(admitted)));
}

Error doCheckpoint(CheckpointJob &job) {
  const std::string &id = job.id;
  const std::string &location = job.location;
  struct stat st {};
  // What a failed job left is taken again by the claim below.
  if (::stat(location.c_str(), &st) == 0 && !ReusableLocation(location)) {
    glog::Infof("location: '%s' already exists", EscapeControls(location));
    return Errorf("location '%s' already exists", location);
  }
  Result<std::string> agent = LookAgent();
  if (!agent.ok()) return Errorf("tavik-agent not found: %w", agent.error());
  Result<ClaimedLocation> claim = ClaimLocation(location, job.in_work_dir ? workDir : std::string());
  if (!claim.ok()) return claim.error();
  if (job.timeout == 0) {
    return RunDetached(id, job.ns, *agent, std::move(claim).value(), std::move(job.token), job.tcp_connections);
  }

  // The agent gets the claimed path; the answer names the location as asked.
  const std::string &path = claim->path();
  auto listed = ListRunningJob({id, job.ns, location, false, std::chrono::steady_clock::now()});
  // The agent's standard error, for the cause of a failure.
  osutil::UniqueFd output(::memfd_create("tavik-agent-output", MFD_CLOEXEC));
  auto [code, err] = process::RunCmd(*agent, AgentArgs(job.ns, {"checkpoint", "--image-path", path, id}),
                                     AgentEnv(path, job.tcp_connections), job.timeout, output.get());
  (void)code;
  if (!err) return {};
  if (job.timeout < 1 || err.message().find("timeout") == std::string::npos) {
    // "exit status 1" alone tells nothing: the agent's last line says why.
    std::string why = output ? LastLine(output.get()) : "";
    if (!why.empty()) err = Errorf("%w: %s", err, why);
    return AfterAgentFailure(id, *claim, err);
  }
  Error resume_err = tryResumeContainer(id, path, job.ns);
  // Whatever the agent's resume did (it may have failed or been killed), a
  // record still there is acted on; either way of resuming counts.
  LeftPause left = ResumeLeftPause(id, path);
  if (left.found && !left.err) resume_err = {};
  if (!resume_err) metrics::ContainerResumed();
  glog::Infof("checkpoint %s timeout, return err: '%v','%v'", id, resume_err, err);
  if (Is(err, process::ErrCommandTimeout)) {
    return resume_err ? ErrCheckpointTimeoutResumeFailed : ErrCheckpointTimeout;
  }
  return resume_err ? ErrCheckpointKillDefeatedResumeFailed : ErrCheckpointKillDefeatedResumed;
}

Error doCheckpoint(const std::string &id, const std::string &location, std::int64_t timeout) {
  CheckpointJob job{id, location, timeout, Token(), false, "", ""};
  return doCheckpoint(job);
}

Error tryResumeContainer(const std::string &id, const std::string &location, const std::string &ns) {
  Result<std::string> agent = LookAgent();
  if (!agent.ok()) return Errorf("tavik-agent not found for resume: %w", agent.error());
  auto [output, err] =
      process::CombinedOutputWithin(*agent, AgentArgs(ns, {"resume", id}), AgentEnv(location), resumeLimit);
  if (err) {
    if (output.find("container not paused") != std::string::npos) {
      glog::Infof("container %s is not paused, skip resume (treated as success)", id);
      return {};
    }
    // The agent's output spans lines; the log keeps one line per entry.
    glog::Infof("failed to resume container %s: %v, output: %s", id, err, EscapeControls(output));
    return Errorf("runc resume failed: %w", err);
  }
  glog::Infof("successfully resumed container %s", id);
  return {};
}

}  // namespace tavik::daemon
