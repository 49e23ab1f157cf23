// The daemon's life: start-up, the single-instance lock, the signal thread
// with its housekeeping timer, and the HTTP service.
#include "pkg/daemon/run.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "pkg/daemon/daemonize.h"
#include "pkg/daemon/flags.h"
#include "pkg/daemon/http_server.h"
#include "pkg/daemon/notify.h"
#include "pkg/daemon/paused.h"
#include "pkg/daemon/settings.h"
#include "pkg/daemon/watcher.h"
#include "pkg/glog/glog.h"
#include "pkg/osutil/osutil.h"

namespace tavik::daemon {
namespace {

void showVersion(const BuildInfo &build) {
  std::printf("tavik %s\nCommit: %s\nBuild Date: %s\nCompiler: g++ %s\n", build.version, build.commit, build.build_date,
              __VERSION__);
}

// A file mode in the symbolic form "drwxr-x---".
std::string ModeString(mode_t mode) {
  std::string s;
  if (S_ISDIR(mode)) s += 'd';
  if (S_ISLNK(mode)) s += 'L';
  if (S_ISBLK(mode) || S_ISCHR(mode)) s += 'D';
  if (S_ISFIFO(mode)) s += 'p';
  if (S_ISSOCK(mode)) s += 'S';
  if (mode & S_ISUID) s += 'u';
  if (mode & S_ISGID) s += 'g';
  if (S_ISCHR(mode)) s += 'c';
  if (mode & S_ISVTX) s += 't';
  if (s.empty()) s.push_back('-');
  const char *rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s += (mode & (1u << (8 - i))) ? rwx[i] : '-';
  return s;
}

void buildDirs() {
  if (workDir.empty() || workDir[0] != '/') glog::Fatalf("workdir required absolute dir");
  workDir = osutil::CleanPath(workDir);
  for (const std::string &dir : {workDir, std::string(kRunDir)}) {
    if (Error err = osutil::MkdirAll(dir, 0750)) glog::Fatalf("create dir: %s failed: %v", dir, err);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) glog::Fatalf("check dir: %s failed: %v", dir, SysError("stat", dir, errno));
    if (!S_ISDIR(st.st_mode)) glog::Fatalf("with invalid dir: mode=%v, isdir: %v", ModeString(st.st_mode), false);
    if (::chown(dir.c_str(), ::getuid(), ::getgid()) != 0) {
      glog::Fatalf("chown dir: %s failed: %v", dir, SysError("chown", dir, errno));
    }
    // Exactly 0750, whatever the umask made of the mode.
    if (::chmod(dir.c_str(), 0750) != 0) glog::Fatalf("chmod dir: %s failed: %v", dir, SysError("chmod", dir, errno));
  }
}

// Runs the housekeeping pass every 60 seconds and ends the process on
// SIGINT or SIGTERM. Owns the lock record from here on.
void SignalTask(std::unique_ptr<daemonize> lock, sigset_t signals) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kPeriod = std::chrono::seconds(60);
  auto next = Clock::now() + kPeriod;
  for (;;) {
    auto now = Clock::now();
    if (now >= next) {
      runWatcher();
      // An agent that outlived an earlier daemon may have died since.
      ResumeOrphanedPauses(/*quiet=*/true);
      // A pass longer than the period drops the ticks it missed.
      while (next <= Clock::now()) next += kPeriod;
      continue;
    }
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now);
    struct timespec ts {
      static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)
    };
    int sig = ::sigtimedwait(&signals, nullptr, &ts);
    if (sig == SIGINT || sig == SIGTERM) {
      // The manager then waits for the exit instead of counting it as a
      // crash; a manager that has gone away does not hold the exit up.
      if (Error err = notifyServiceManager("STOPPING=1")) glog::Infof("notify systemd failed: %v", err);
      (void)lock->cleanall();
      glog::Fatalf("got term signal.");
    }
  }
}

void setupDaemon() {
  auto lock = std::make_unique<daemonize>();
  auto [acquired, err] = lock->acquireLock();
  if (err) glog::Fatalf("acquire lock failed: %v", err);
  if (!acquired) glog::Fatalf("tavik is running, stop old first");

  struct stat st {};
  if (::stat(kSocketPath, &st) == 0) {
    if (::remove(kSocketPath) != 0) {
      glog::Fatalf("remove residual socket file err: %v", SysError("remove", kSocketPath, errno));
    }
    glog::Infof("warn: tavik abnormal exit, just remove residual file: %s", kSocketPath);
  }

  // Blocked here, while this is the only thread, so every later thread
  // inherits the mask and the signals wait for the signal thread alone.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    std::thread(SignalTask, std::move(lock), signals).detach();
  } catch (const std::system_error &e) {
    glog::Fatalf("start signal task failed: %v", NewError(ErrnoText(e.code().value())));
  }

  if (Error notify_err = notifyServiceManager("READY=1")) glog::Fatalf("notify systemd failed: %v", notify_err);
}

// Every idle keep-alive client holds a descriptor: use the whole hard limit.
void RaiseFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int Run(const std::vector<std::string> &args, const BuildInfo &build) {
  // "--version" and "-version" too, as every other program of the host.
  if (!args.empty() && (args[0] == "version" || args[0] == "--version" || args[0] == "-version")) {
    showVersion(build);
    return 0;
  }
  Flags flags;
  std::string message;
  switch (ParseFlags(args, &flags, &message)) {
    case FlagResult::kHelp:
      std::fputs(FlagUsage().c_str(), stderr);
      return 0;
    case FlagResult::kError:
      std::fprintf(stderr, "%s\n%s", message.c_str(), FlagUsage().c_str());
      return 2;
    case FlagResult::kOk:
      break;
  }
  workDir = flags.work_dir;
  disableCheckpoint = flags.disable_checkpoint;

  RaiseFileLimit();
  initRestoreDirLimitFromEnv();
  buildDirs();
  setupDaemon();
  // An earlier run may have ended under its agents (a restart kills the
  // whole service group): the containers they left paused run again before
  // anything new is admitted. A record whose agent still runs is its own.
  ResumeOrphanedPauses();

  if (disableCheckpoint) {
    glog::Infof("checkpoint HTTP service disabled, running watcher/log only");
    for (;;) ::pause();
  }
  // Returns only when the service has failed; the files stay for the next
  // start to cope with.
  (void)runHttpServer();
  return 1;
}

}  // namespace tavik::daemon
