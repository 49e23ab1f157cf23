#include "pkg/glog/glog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "pkg/errors/error.h"
#include "pkg/osutil/osutil.h"

namespace tavik::glog {
namespace {

struct Logger {
  std::string tag;
  int fd;  // never closed: a replaced logger's file stays open until exit
  std::mutex write_mutex;
};

std::mutex g_setup_mutex;
// Loggers are never freed, so a thread still writing through an old one
// after a replacement is safe.
Logger *g_logger = nullptr;

Logger *Current() {
  std::lock_guard<std::mutex> lock(g_setup_mutex);
  if (g_logger == nullptr) g_logger = new Logger{"[tavik] ", STDOUT_FILENO, {}};
  return g_logger;
}

// Files already opened for a logger, by path: setting up a logger on the
// same file again reuses its descriptor instead of leaking one more, unless
// the path now names another file (the old one was rotated away).
std::map<std::string, int> g_open_files;

int ReusableFd(const std::string &path) {
  auto it = g_open_files.find(path);
  if (it == g_open_files.end()) return -1;
  struct stat open_file = {};
  struct stat named = {};
  if (::fstat(it->second, &open_file) != 0 || ::stat(path.c_str(), &named) != 0) return -1;
  return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino ? it->second : -1;
}

}  // namespace

void InitLog(std::string_view tag, std::string_view file) {
  int fd = STDOUT_FILENO;
  if (!file.empty() && file[0] == '/') {
    std::string path(file);
    std::lock_guard<std::mutex> lock(g_setup_mutex);
    fd = ReusableFd(path);
    if (fd < 0) fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      (void)osutil::WriteAll(STDOUT_FILENO, Sprintf("open %s failed: %v", path, SysError("open", path)), "");
      return;
    }
    g_open_files[path] = fd;
  }
  auto *logger = new Logger{std::string(tag), fd, {}};
  std::lock_guard<std::mutex> lock(g_setup_mutex);
  g_logger = logger;
}

void Write(const std::source_location &where, std::string_view message) {
  WriteAt(where.file_name(), where.line(), message);
}

void WriteAt(std::string_view file, unsigned line_number, std::string_view message) {
  Logger *logger = Current();
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  std::string line;
  line.reserve(logger->tag.size() + 32 + message.size() + 40);
  line += logger->tag;
  line += stamp;
  line += osutil::BaseName(file);
  line += ':';
  line += std::to_string(line_number);
  line += ": ";
  line += message;
  if (line.back() != '\n') line += '\n';

  std::lock_guard<std::mutex> lock(logger->write_mutex);
  // One write for the whole line; a short write is continued rather than
  // dropped, and a failure is ignored.
  (void)osutil::WriteAll(logger->fd, line, "");
}

void WriteFatal(const std::source_location &where, std::string_view message) {
  Write(where, message);
  // Entries are written unbuffered; nothing else needs flushing. _exit skips
  // destructors and handlers on purpose: a fatal error ends the process now.
  ::_exit(1);
}

}  // namespace tavik::glog
