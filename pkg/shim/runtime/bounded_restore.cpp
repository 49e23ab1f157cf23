#include "pkg/shim/runtime/bounded_restore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/glog/glog.h"
#include "pkg/osutil/osutil.h"
#include "pkg/process/run.h"

namespace tavik::runtime {
namespace {

// How often the log's size is looked at: at CRIU's worst observed pace
// (several MB a second) the ceiling is overshot by little.
constexpr std::chrono::milliseconds kWatchEvery{200};

std::int64_t SizeOf(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

}  // namespace

Error RunBoundedRestore(const std::vector<std::string> &args, const std::vector<std::string> &env,
                        const RestoreBounds &bounds, bool *killed) {
  *killed = false;
  auto path = osutil::LookPath("runc");
  if (!path.ok()) return path.error();
  std::vector<std::string> argv{"runc"};
  argv.insert(argv.end(), args.begin(), args.end());
  process::RunOptions options;
  options.output = process::Output::kShare;
  // Like the create it stands for, runc inherits what the shim handed the
  // agent and stays in the agent's group; past a bound, everything runc
  // started goes with it, the processes CRIU was restoring included.
  options.new_group = false;
  options.close_other_fds = false;
  options.deadline = bounds.deadline;
  if (!bounds.log_path.empty()) {
    options.watch_every = kWatchEvery;
    options.watch = [&bounds]() -> std::string {
      if (SizeOf(bounds.log_path) <= bounds.log_cap) return "";
      return Sprintf("wrote more than %d MiB to %s", bounds.log_cap >> 20, bounds.log_path);
    };
  }
  auto run = process::Run(*path, argv, env, options);
  if (!run.ok()) return run.error();
  if (!run->timed_out && run->watch_stop.empty()) return run->Err();

  *killed = true;
  const std::string passed =
      run->timed_out ? Sprintf("did not finish within its time limit of %d s", bounds.timeout_s) : run->watch_stop;
  // What is over the ceiling is only more of the same; the head says why.
  if (!bounds.log_path.empty() && SizeOf(bounds.log_path) > bounds.log_cap) {
    (void)::truncate(bounds.log_path.c_str(), bounds.log_cap);
  }
  glog::Infof("runc restore %s: runc and CRIU killed%s", passed, run->reaped ? "" : " (not yet reaped)");
  return Errorf("runc restore %s: runc, CRIU and the processes being restored were killed", passed);
}

}  // namespace tavik::runtime
