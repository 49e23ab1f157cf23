// Checkpoint requests: validation and admission of a request, the job that
// runs the agent's checkpoint command, and the resume after a time-out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pkg/daemon/form.h"
#include "pkg/daemon/report.h"
#include "pkg/errors/error.h"

namespace tavik::daemon {

// Fixed outcomes of a job whose time limit passed.
extern const Error ErrCheckpointTimeout;
extern const Error ErrCheckpointTimeoutResumeFailed;
extern const Error ErrCheckpointKillDefeatedResumed;
extern const Error ErrCheckpointKillDefeatedResumeFailed;

// A container's admission token; given back when destroyed.
class Token {
 public:
  Token() = default;
  explicit Token(std::string id) : id_(std::move(id)), held_(true) {}
  Token(Token &&other) noexcept : id_(std::move(other.id_)), held_(other.held_) { other.held_ = false; }
  Token &operator=(Token &&) = delete;
  Token(const Token &) = delete;
  ~Token() { Release(); }
  void Release();

 private:
  std::string id_;
  bool held_ = false;
};

// The token of container `id` for work on it outside a job: nothing when a
// job holds it or every place is taken.
std::optional<Token> TakeToken(const std::string &id);

// An admitted request: validated fields and the container's token.
struct CheckpointJob {
  std::string id;
  std::string location;  // absolute and clean
  std::int64_t timeout;  // seconds: > 0 limit, 0 detached, < 0 none
  Token token;
  // Given relative to the work directory: created beneath it without
  // following symbolic links.
  bool in_work_dir = false;
  // "close" or "keep": what the agent does with established TCP
  // connections; empty leaves it to the agent's setting.
  std::string tcp_connections;
  // The containerd namespace the request named; empty leaves the choice to
  // the agent (its usual search of default and the CRI namespace).
  std::string ns;
};

// Validates a request and takes its container's token: either the body of
// a refusal or the admitted job. Never blocks.
std::variant<std::string, CheckpointJob> AdmitCheckpoint(const Result<FormValues> &form);

// Runs an admitted job and returns the response body; the token is given
// back once the body is made, or, for a detached job, once its agent ends.
std::string RunCheckpoint(CheckpointJob job);
// The same, with the outcome for the JSON answer beside the body.
JobReport RunCheckpointReport(CheckpointJob job);

// Both steps in the calling thread: the handler of "/checkpoint".
std::string checkpointOps(const Result<FormValues> &form);

// An absolute, clean location: an absolute one is only cleaned, a relative
// one must stay inside the work directory.
Result<std::string> formatLocation(const std::string &location);

// Checkpoints the job's container into its location by running the agent;
// resumes the container when the time limit passed, and whenever the agent
// ended otherwise than by success and left its pause record behind. With
// a time-out of 0 it returns once the agent has started: the agent then
// runs on a thread of its own that keeps the job's token until it ends.
Error doCheckpoint(CheckpointJob &job);
// The same without a token.
Error doCheckpoint(const std::string &id, const std::string &location, std::int64_t timeout);

// Has the agent resume container `id`, killing it after resumeLimit; a
// container that is not paused counts as resumed.
Error tryResumeContainer(const std::string &id, const std::string &location, const std::string &ns = "");

// The agent's arguments for `command` ("checkpoint ..." or "resume ...") on
// a container of namespace `ns`: the namespace's runtime root first, as
// containerd's shim hands it to runc, when one was named.
std::vector<std::string> AgentArgs(const std::string &ns, std::vector<std::string> command);

}  // namespace tavik::daemon
