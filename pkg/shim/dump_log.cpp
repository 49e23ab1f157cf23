#include "pkg/shim/dump_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "pkg/glog/glog.h"
#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "pkg/osutil/unique_fd.h"

namespace tavik::shim {
namespace {

// Reads `fd` line by line through a buffer of at most one longest line plus
// its line feed, never the whole file. A longer line is handed out in
// windows of the buffer's size that overlap by `overlap` bytes, so that a
// text of up to overlap + 1 bytes lying across a window's edge is still
// whole in one window.
class LineReader {
 public:
  LineReader(int fd, std::size_t overlap) : fd_(fd), overlap_(overlap), buf_(kDumpLogMaxLine + 1) {}

  // Sets `piece` to the next line (without "\n" and one "\r" before it) or
  // window of an over-long line, and `whole` to whether it is a whole line.
  // Returns false at the end or on `err`.
  bool Next(std::string_view &piece, bool &whole, Error &err) {
    for (;;) {
      std::string_view pending(buf_.data() + start_, end_ - start_);
      if (auto nl = pending.find('\n'); nl != std::string_view::npos) {
        piece = Trim(pending.substr(0, nl));
        whole = !in_long_line_;
        in_long_line_ = false;
        start_ += nl + 1;
        return true;
      }
      if (eof_) {
        // After a window only its overlap is left, already scanned.
        if (pending.empty() || (in_long_line_ && pending.size() <= overlap_)) return false;
        piece = Trim(pending);
        whole = !in_long_line_;
        start_ = end_;
        return true;
      }
      if (pending.size() == buf_.size()) {
        piece = pending;
        whole = false;
        in_long_line_ = true;
        start_ = end_ - overlap_;
        return true;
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
  std::size_t overlap_;
  std::vector<char> buf_;
  std::size_t start_ = 0, end_ = 0;
  bool eof_ = false;
  bool in_long_line_ = false;
};

}  // namespace

Error checkDumpLogForNpuError(const std::string &location) {
  const std::string path = layout::Location(location).DumpLog();
  osutil::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = file.get();
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    glog::Infof("dump.log not found at %s, skip NPU error check", path);
    return {};
  }

  const std::string_view marker = kNpuDumpErrMarker;
  LineReader reader(fd, marker.size() - 1);
  std::string_view line;
  bool whole = true;
  Error err;
  while (reader.Next(line, whole, err)) {
    if (line.find(marker) != std::string_view::npos) {
      // Of an over-long line only the window that holds the marker is
      // quoted; the dots say that the line goes on.
      glog::Infof("NPU dump error detected in CRIU log: %s%s", whole ? "" : "...", line);
      return Errorf("detected NPU plugin dump failure in CRIU log: %s", kNpuDumpErrMarker);
    }
  }
  // A log we cannot read to its end is no proof of a fault.
  if (err) glog::Infof("error reading dump.log: %v", err);
  return {};
}

}  // namespace tavik::shim

namespace tavik::shim {

std::string firstCriuError(const std::string &log_path) {
  osutil::UniqueFd log(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (log.get() < 0) return "";
  const int fd = log.get();
  constexpr std::string_view kError = "Error (";
  LineReader reader(fd, kError.size() - 1);
  std::string_view line;
  bool whole = true;
  Error err;
  while (reader.Next(line, whole, err)) {
    auto at = line.find(kError);
    if (at == std::string_view::npos) continue;
    // CRIU reports a refused RLIMIT_NOFILE as an error and carries on: it
    // is in every log of an unprivileged-looking setup and never the cause.
    if (line.find("rlimit:") != std::string_view::npos) continue;
    return std::string(line.substr(at));
  }
  return "";
}

Error withCriuCause(const Error &err, const std::string &log_path) {
  std::string cause = firstCriuError(log_path);
  if (cause.empty()) return err;
  // The CRIU line comes last: whoever shows only the last line of the
  // agent's standard error shows the cause.
  const std::string &text = err.message();
  const char *separator = !text.empty() && text.back() == '\n' ? "" : "\n";
  const char *hint = cause.find("--tcp-established") != std::string::npos
                         ? " (a checkpoint may take established connections: tcp_connections close or keep)"
                         : "";
  return Errorf("%w%sCRIU: %s%s", err, separator, cause, hint);
}

}  // namespace tavik::shim
