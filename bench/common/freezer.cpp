#include "bench/common/freezer.h"

#include <fcntl.h>
#include <unistd.h>

#include "pkg/osutil/osutil.h"

namespace tavik::bench {

FreezerWatch::FreezerWatch(const std::string &state_file)
    : fd_(state_file.empty() ? -1 : ::open(state_file.c_str(), O_RDONLY | O_CLOEXEC)) {}

FreezerWatch::~FreezerWatch() {
  if (thread_.joinable()) Stop();
  if (fd_ >= 0) ::close(fd_);
}

void FreezerWatch::Start() {
  stop_ = false;
  frozen_at_ = thawed_at_ = Clock::time_point{};
  thread_ = std::thread([this] {
    bool frozen = false;
    while (!stop_) {
      char buf[32];
      ssize_t n = ::pread(fd_, buf, sizeof buf, 0);
      bool thawed = n >= 6 && std::string(buf, 6) == "THAWED";
      auto now = Clock::now();
      if (!thawed && !frozen) {
        frozen = true;
        if (frozen_at_ == Clock::time_point{}) frozen_at_ = now;
      } else if (thawed && frozen) {
        frozen = false;
        thawed_at_ = now;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
}

double FreezerWatch::Stop() {
  stop_ = true;
  thread_.join();
  if (frozen_at_ == Clock::time_point{} || thawed_at_ < frozen_at_) return -1;
  return std::chrono::duration<double, std::milli>(thawed_at_ - frozen_at_).count();
}

std::string FreezerStateFile(pid_t pid) {
  auto cgroups = osutil::ReadFile("/proc/" + std::to_string(pid) + "/cgroup");
  if (!cgroups.ok()) return "";
  auto at = cgroups->find(":freezer:");
  if (at == std::string::npos) return "";
  at += 9;
  return "/sys/fs/cgroup/freezer" + cgroups->substr(at, cgroups->find('\n', at) - at) + "/freezer.state";
}

}  // namespace tavik::bench
