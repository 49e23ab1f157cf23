// The bounded resume: runc first, since it is runc's container, then the
// freezer cgroup directly, since a container must not stay frozen because
// runc hangs or fails.
#include <unistd.h>

#include "pkg/glog/glog.h"
#include "pkg/osutil/osutil.h"
#include "pkg/pause/pause.h"
#include "pkg/process/run.h"

namespace tavik::pause {
namespace {

// runc's own words for a container that runs already; what it reports when
// the container is gone altogether.
constexpr char kNotPaused[] = "container not paused";

enum class Outcome { kResumed, kNotPaused, kFailed };

// One attempt; on failure *why says what went wrong.
Outcome RuncResume(const Record &r, std::chrono::milliseconds attempt, int round, int rounds, Error *why) {
  auto runc = osutil::LookPath("runc");
  if (!runc.ok()) {
    glog::Infof("resume %s: %v", r.id, runc.error());
    *why = runc.error();
    return Outcome::kFailed;
  }
  // NOTIFY_SOCKET would let runc talk to systemd on our behalf; the mark
  // makes an agent installed as "runc" hand the call straight to runc.
  std::vector<std::string> env = osutil::WithoutVariable(osutil::Environ(), "NOTIFY_SOCKET");
  env.emplace_back("TAVIK_PASS_THROUGH=1");
  process::RunOptions options;
  options.output = process::Output::kCapture;
  // runc stays in its caller's group: when an agent is killed in its
  // resume, the take-down of the agent's group reaches a hung runc too. A
  // runc that outlasts its attempt goes with the tree it started.
  options.new_group = false;
  options.deadline = std::chrono::steady_clock::now() + attempt;
  auto run = process::Run(*runc, {"runc", "--root", r.root, "resume", r.id}, env, options);
  if (!run.ok()) {
    glog::Infof("resume %s: runc resume (attempt %d of %d) could not start: %v", r.id, round, rounds, run.error());
    *why = run.error();
    return Outcome::kFailed;
  }
  if (run->ExitCode() == 0 && !run->timed_out) return Outcome::kResumed;
  if (run->output.find(kNotPaused) != std::string::npos) return Outcome::kNotPaused;
  if (run->timed_out) {
    *why = Errorf("runc resume did not end within %dms", static_cast<long long>(attempt.count()));
    glog::Infof("resume %s: %v (attempt %d of %d), killed", r.id, *why, round, rounds);
  } else {
    std::string output = run->output;
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    *why = Errorf("runc resume: %v: %s", run->Err(), output);
    glog::Infof("resume %s: %v (attempt %d of %d)", r.id, *why, round, rounds);
  }
  return Outcome::kFailed;
}

Error Done(const Record &r, const char *how) {
  glog::Infof("resume %s: %s", r.id, how);
  if (Error err = Remove(r)) {
    glog::Infof("resume %s: remove pause record: %v", r.id, err);
    return err;
  }
  return {};
}

}  // namespace

Error Resume(const Record &r, std::chrono::milliseconds attempt, int attempts) {
  if (attempts < 1) attempts = 1;
  Error why;
  for (int round = 1; round <= attempts; ++round) {
    switch (RuncResume(r, attempt, round, attempts, &why)) {
      case Outcome::kResumed:
        return Done(r, "resumed by runc");
      case Outcome::kNotPaused:
        return Done(r, "runc reports it not paused");
      case Outcome::kFailed:
        break;
    }
  }
  if (r.freezer.empty()) {
    glog::Infof("resume %s: runc failed %d times and the record names no freezer cgroup", r.id, attempts);
    return Errorf("%v (%d attempts), and no freezer cgroup is known", why, attempts);
  }
  if (::access(r.freezer.c_str(), F_OK) != 0 && errno == ENOENT) {
    // The cgroup goes with the container: nothing of it is left frozen.
    return Done(r, "its freezer cgroup is gone with the container");
  }
  glog::Infof("resume %s: runc failed %d times, thawing freezer cgroup %s", r.id, attempts, r.freezer);
  if (Error err = Thaw(r.freezer, attempt)) {
    glog::Infof("resume %s: thaw failed: %v", r.id, err);
    return Errorf("%v (%d attempts), and %w", why, attempts, err);
  }
  return Done(r, "thawed through its freezer cgroup");
}

}  // namespace tavik::pause
