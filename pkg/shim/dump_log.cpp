#include "pkg/shim/dump_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "pkg/glog/glog.h"
#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"

namespace tavik::shim {
namespace {

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(const FdCloser &) = delete;
  FdCloser &operator=(const FdCloser &) = delete;
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

// Reads `fd` line by line through a buffer of at most one longest line plus
// its line feed, never the whole file.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buf_(kDumpLogMaxLine + 1) {}

  // Sets `line` (without "\n" and one "\r" before it) and returns true, or
  // returns false at the end or on `err`.
  bool Next(std::string_view &line, Error &err) {
    for (;;) {
      std::string_view pending(buf_.data() + start_, end_ - start_);
      if (auto nl = pending.find('\n'); nl != std::string_view::npos) {
        line = Trim(pending.substr(0, nl));
        start_ += nl + 1;
        return true;
      }
      if (eof_) {
        if (pending.empty()) return false;
        line = Trim(pending);
        start_ = end_;
        return true;
      }
      if (pending.size() == buf_.size()) {
        err = NewError(Sprintf("line longer than %d bytes", kDumpLogMaxLine));
        return false;
      }
      if (start_ > 0) {
        std::copy(buf_.begin() + start_, buf_.begin() + end_, buf_.begin());
        end_ -= start_;
        start_ = 0;
      }
      ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = SysError("read", "dump.log");
        return false;
      }
      if (n == 0) eof_ = true;
      end_ += static_cast<std::size_t>(n);
    }
  }

 private:
  static std::string_view Trim(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  int fd_;
  std::vector<char> buf_;
  std::size_t start_ = 0, end_ = 0;
  bool eof_ = false;
};

}  // namespace

Error checkDumpLogForNpuError(const std::string &location) {
  const std::string path = layout::Location(location).DumpLog();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  FdCloser closer(fd);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    glog::Infof("dump.log not found at %s, skip NPU error check", path);
    return {};
  }

  LineReader reader(fd);
  std::string_view line;
  Error err;
  while (reader.Next(line, err)) {
    if (line.find(kNpuDumpErrMarker) != std::string_view::npos) {
      glog::Infof("NPU dump error detected in CRIU log: %s", line);
      return Errorf("detected NPU plugin dump failure in CRIU log: %s", kNpuDumpErrMarker);
    }
  }
  // A log we cannot read to its end is no proof of a fault.
  if (err) glog::Infof("error reading dump.log: %v", err);
  return {};
}

}  // namespace tavik::shim
