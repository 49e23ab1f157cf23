#include "pkg/process/group.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "pkg/glog/glog.h"

namespace tavik::process {
namespace {

struct ProcStat {
  char state = '?';
  pid_t pgrp = 0;
};

// State and process group of `pid` from /proc/<pid>/stat; false when gone.
bool ReadStat(pid_t pid, ProcStat *out) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The command name in parentheses may itself hold ") ": the fields
  // follow the last one.
  std::string_view text(buf, static_cast<std::size_t>(n));
  auto paren = text.rfind(')');
  if (paren == std::string_view::npos || paren + 2 >= text.size()) return false;
  out->state = text[paren + 2];
  // Fields after the state: ppid, then pgrp.
  char *rest = buf + paren + 3;
  char *end = nullptr;
  std::strtol(rest, &end, 10);  // ppid
  out->pgrp = static_cast<pid_t>(std::strtol(end, nullptr, 10));
  return true;
}

bool IsDead(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

Error KillError(int errnum) { return SysError(errnum); }

}  // namespace

bool isProcessAlive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  ProcStat st;
  // Signal 0 succeeded, so a failed read means it ended just now.
  return ReadStat(pid, &st) && !IsDead(st.state);
}

bool IsGroupAlive(pid_t pgid) {
  if (::kill(-pgid, 0) != 0) return false;
  DIR *dir = ::opendir("/proc");
  // Without /proc only signal 0 can answer, zombies included.
  if (dir == nullptr) return true;
  bool alive = false;
  while (struct dirent *entry = ::readdir(dir)) {
    char *end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    ProcStat st;
    if (ReadStat(static_cast<pid_t>(pid), &st) && st.pgrp == pgid && !IsDead(st.state)) {
      alive = true;
      break;
    }
  }
  ::closedir(dir);
  return alive;
}

Error terminate(pid_t pgid) {
  using namespace std::chrono_literals;
  // The leader already got SIGKILL at the deadline; what matters is the
  // rest of the group (runc, CRIU), which may ignore SIGTERM. So the whole
  // group is probed, not the leader.
  for (int round = 0; round < 5; ++round) {
    if (::kill(-pgid, SIGTERM) != 0) glog::Infof("send SIGTERM to pgid -%d failed: %v", pgid, KillError(errno));
    std::this_thread::sleep_for(1s);
    if (!IsGroupAlive(pgid)) return {};
  }
  if (::kill(-pgid, SIGKILL) != 0 && errno != ESRCH) {
    Error err = KillError(errno);
    glog::Infof("send SIGKILL to pgid -%d failed: %v", pgid, err);
    return err;
  }
  std::this_thread::sleep_for(100ms);
  if (!IsGroupAlive(pgid)) return {};
  return Errorf("SIGKILL sent to process group %d, but process is still running", -pgid);
}

}  // namespace tavik::process
