#include "cmd/tavik/container.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/tavik/settings.h"
#include "cmd/tavik/strconv.h"
#include "pkg/glog/glog.h"
#include "pkg/osutil/osutil.h"
#include "pkg/process/process.h"
#include "pkg/semaphore/semaphore.h"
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

std::vector<std::string> AgentEnv(const std::string &location) {
  std::vector<std::string> env = osutil::Environ();
  // Last, so it wins over a value the daemon inherited.
  env.push_back("TAVIK_CHECKPOINT_PATH=" + location);
  return env;
}

// Creates `location` so that exactly one job can own it: mkdir fails with
// EEXIST for everyone else, where a test for existence followed by the
// agent's start would let two jobs write into one location.
Error ClaimLocation(const std::string &location) {
  auto slash = location.rfind('/');
  std::string parent = slash == 0 ? "/" : location.substr(0, slash);
  if (Error err = osutil::MkdirAll(parent, 0750)) return Errorf("create location '%s' failed: %v", location, err);
  if (::mkdir(location.c_str(), 0750) != 0) {
    if (errno == EEXIST) {
      glog::Infof("location: '%s' already exists", location);
      return Errorf("location '%s' already exists", location);
    }
    return Errorf("create location '%s' failed: %v", location, SysError("mkdir", location, errno));
  }
  return {};
}

}  // namespace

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
  if (!inside) return Errorf("invalid relative path: %s", location);
  return joined;
}

std::variant<std::string, CheckpointJob> admitCheckpoint(const Result<FormValues> &form) {
  if (!form.ok()) {
    glog::Infof("Invalid http request");
    return std::string("Invalid http request\n");
  }
  std::string id = form->Get("container_id");
  if (!validate::ValidateContainerID(id)) {
    glog::Infof("invalid container id: '%s'", id);
    return Sprintf("invalid container id: '%s'\n", id);
  }
  Result<std::string> location = formatLocation(form->Get("location"));
  if (!location.ok()) {
    glog::Infof("invalid location: %v", location.error());
    return Sprintf("invalid location: %v\n", location.error());
  }
  std::string timeout_text = form->Get("timeout");
  std::int64_t timeout = -1;
  if (!timeout_text.empty() && !ParseInt64(timeout_text, &timeout)) {
    glog::Infof("invalid timeout: %s, require int[intmin-intmax]", timeout_text);
    return Sprintf("invalid timeout: %s, require int[intmin-intmax]\n", timeout_text);
  }
  if (Error err = AdmissionSet().Acquire(id)) {
    std::string body = Sprintf("acquire token failed: %v\n", err);
    glog::Infof("%s", body);
    return body;
  }
  return CheckpointJob{id, std::move(location).value(), timeout, Token(id)};
}

std::string runCheckpoint(CheckpointJob job) {
  glog::Infof("begin checkpoint: %s into %s", job.id, job.location);
  Error err = doCheckpoint(job.id, job.location, job.timeout);
  if (err) {
    glog::Infof("checkpoint %s failed: %v", job.id, err);
  } else {
    glog::Infof("checkpoint %s finished successfully", job.id);
  }
  std::string body = Sprintf("checkpoint: %s into %s, return: %v\n", job.id, job.location, err);
  // Free before the client can hold the response, so that its next request
  // for this container is admitted.
  job.token.Release();
  return body;
}

std::string checkpointOps(const Result<FormValues> &form) {
  auto admitted = admitCheckpoint(form);
  if (auto *body = std::get_if<std::string>(&admitted)) return *body;
  return runCheckpoint(std::move(std::get<CheckpointJob>(admitted)));
}

Error doCheckpoint(const std::string &id, const std::string &location, std::int64_t timeout) {
  struct stat st {};
  if (::stat(location.c_str(), &st) == 0) {
    glog::Infof("location: '%s' already exists", location);
    return Errorf("location '%s' already exists", location);
  }
  Result<std::string> agent = LookAgent();
  if (!agent.ok()) return Errorf("tavik-agent not found: %w", agent.error());
  if (Error err = ClaimLocation(location)) return err;

  auto [code, err] = process::RunCmd(*agent, {"checkpoint", "--image-path", location, id}, AgentEnv(location), timeout);
  (void)code;
  if (!err) return {};
  if (timeout < 1 || err.message().find("timeout") == std::string::npos) {
    // The agent resumes the container itself when it fails. Only a claim
    // the agent never touched goes (rmdir removes nothing else), so that a
    // retry is not refused for a location this job left empty.
    ::rmdir(location.c_str());
    return err;
  }
  Error resume_err = tryResumeContainer(id, location);
  glog::Infof("checkpoint %s timeout, return err: '%v','%v'", id, resume_err, err);
  if (Is(err, process::ErrCommandTimeout)) {
    return resume_err ? ErrCheckpointTimeoutResumeFailed : ErrCheckpointTimeout;
  }
  return resume_err ? ErrCheckpointKillDefeatedResumeFailed : ErrCheckpointKillDefeatedResumed;
}

Error tryResumeContainer(const std::string &id, const std::string &location) {
  Result<std::string> agent = LookAgent();
  if (!agent.ok()) return Errorf("tavik-agent not found for resume: %w", agent.error());
  auto [output, err] = process::CombinedOutput(*agent, {"resume", id}, AgentEnv(location));
  if (err) {
    if (output.find("container not paused") != std::string::npos) {
      glog::Infof("container %s is not paused, skip resume (treated as success)", id);
      return {};
    }
    glog::Infof("failed to resume container %s: %v, output: %s", id, err, output);
    return Errorf("runc resume failed: %w", err);
  }
  glog::Infof("successfully resumed container %s", id);
  return {};
}

}  // namespace tavik::daemon
