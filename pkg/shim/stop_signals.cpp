#include "pkg/shim/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "pkg/osutil/osutil.h"

namespace tavik::shim {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Everything the handler touches: fixed buffers filled before arming, so the
// handler neither allocates nor formats.
struct Emergency {
  char control[4096];  // freezer.state or cgroup.freeze, empty when unknown
  char thaw_value[8];
  char record[4096];
  char alarm_reason[512];
};

Emergency g_emergency;
std::atomic<bool> g_armed{false};
volatile sig_atomic_t g_received = 0;
int g_pipe[2] = {-1, -1};
struct sigaction g_previous[3];
struct sigaction g_previous_alarm;

// Not osutil::WriteAll: this runs in a signal handler, where a failure must
// not build an error value (which allocates).
void WriteText(const char *text) {
  std::size_t len = ::strlen(text);
  while (len > 0) {
    ssize_t n = ::write(STDERR_FILENO, text, len);
    if (n <= 0) return;
    text += n;
    len -= static_cast<std::size_t>(n);
  }
}

const char *SafeName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

[[noreturn]] void EmergencyExit(int sig) {
  bool thawed = false;
  if (g_emergency.control[0] != '\0') {
    int fd = ::open(g_emergency.control, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      std::size_t len = ::strlen(g_emergency.thaw_value);
      thawed = ::write(fd, g_emergency.thaw_value, len) == static_cast<ssize_t>(len);
      ::close(fd);
    }
  }
  if (thawed) ::unlink(g_emergency.record);
  // The form of every failure of the agent (process entry), which the daemon
  // and people read.
  WriteText("tavik shim failed: ");
  if (sig == SIGALRM) {
    WriteText(g_emergency.alarm_reason);
  } else {
    WriteText("checkpoint stopped by ");
    WriteText(SafeName(sig));
    WriteText(" during rootfs export");
  }
  WriteText(thawed ? ", container resumed" : ", container could not be thawed; its pause record stays");
  ::_exit(1);
}

void OnSignal(int sig) {
  int saved = errno;
  if (g_armed.load()) EmergencyExit(sig);
  if (sig != SIGALRM) {
    if (g_received == 0) g_received = sig;
    // Full or closed: one byte already says it.
    (void)!::write(g_pipe[1], "x", 1);
  }
  errno = saved;
}

void Copy(char *to, std::size_t size, const std::string &from) {
  std::size_t n = from.size() < size - 1 ? from.size() : size - 1;
  ::memcpy(to, from.data(), n);
  to[n] = '\0';
}

// Off clears the alarm; a time already past rings at once.
void SetAlarm(bool on, std::chrono::steady_clock::duration in) {
  struct itimerval timer {};
  if (on) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(in).count();
    if (us < 1) us = 1;
    timer.it_value.tv_sec = static_cast<time_t>(us / 1000000);
    timer.it_value.tv_usec = static_cast<suseconds_t>(us % 1000000);
  }
  ::setitimer(ITIMER_REAL, &timer, nullptr);
}

}  // namespace

StopSignals::StopSignals() {
  g_received = 0;
  g_armed = false;
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe[0] = g_pipe[1] = -1;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < 3; ++i) ::sigaction(kStopSignals[i], &action, &g_previous[i]);
  ::sigaction(SIGALRM, &action, &g_previous_alarm);
  // A signal blocked by whoever started us would wait until exit.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  sigaddset(&set, SIGALRM);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

StopSignals::~StopSignals() {
  DisarmEmergency();
  for (std::size_t i = 0; i < 3; ++i) ::sigaction(kStopSignals[i], &g_previous[i], nullptr);
  ::sigaction(SIGALRM, &g_previous_alarm, nullptr);
  for (int &fd : g_pipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

int StopSignals::fd() const { return g_pipe[0]; }

int StopSignals::received() const { return g_received; }

void StopSignals::ArmEmergency(const std::string &freezer, const std::string &record,
                               std::chrono::steady_clock::time_point alarm_at, const std::string &alarm_reason) {
  Emergency e{};
  if (!freezer.empty()) {
    const std::string v1 = osutil::JoinPath(freezer, "freezer.state");
    const bool is_v1 = ::access(v1.c_str(), F_OK) == 0;
    Copy(e.control, sizeof e.control, is_v1 ? v1 : osutil::JoinPath(freezer, "cgroup.freeze"));
    Copy(e.thaw_value, sizeof e.thaw_value, is_v1 ? "THAWED" : "0");
  }
  Copy(e.record, sizeof e.record, record);
  Copy(e.alarm_reason, sizeof e.alarm_reason, alarm_reason);
  g_emergency = e;
  g_armed = true;
  // A signal that came before arming ends the export before it starts.
  if (g_received != 0) EmergencyExit(g_received);
  SetAlarm(true, alarm_at - std::chrono::steady_clock::now());
}

void StopSignals::DisarmEmergency() {
  SetAlarm(false, {});
  g_armed = false;
}

std::string StopSignalName(int sig) {
  switch (sig) {
    case SIGTERM:
    case SIGINT:
    case SIGHUP:
      return SafeName(sig);
    default:
      return "signal " + std::to_string(sig);
  }
}

}  // namespace tavik::shim
