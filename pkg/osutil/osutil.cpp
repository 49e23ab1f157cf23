/*
 * Operating-system helpers built directly on POSIX calls. Failures become Error values through
 * SysError, carrying the operation, the path and errno, so callers never read errno themselves.
 * CleanPath underlies JoinPath. Find serves both PATH lookups, with IsCandidate judging each
 * entry. WriteFile and the logger both hand their bytes to WriteAll.
 */
#include "pkg/osutil/osutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

// The process environment, copied by Environ.
extern char **environ;

namespace tavik::osutil {

// Examples: "a//b/./c/../d/" keeps a, b, d and gives "a/b/d"; "/../x" drops the ".." under the
// root and gives "/x"; "../../a" keeps both leading ".."; "a/.." leaves nothing and gives ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels only a real element; after another ".." in a relative path it stacks.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // A rooted path whose parts all cancel gives "/".
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Unlike CleanPath, two empty parts give "", not ".". Example: "/a" and "../b" give "/b".
  if (a.empty()) return b.empty() ? "" : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

namespace {

// One stat per candidate: an executable regular file that is not `self`.
bool IsCandidate(const std::string &path, const struct stat *self) {
  struct stat st {};
  // Any execute bit (owner, group or other) is enough; whether this process may run the file is
  // not checked.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return false;
  // A file with this program's device and inode is passed over, whatever name reached it.
  return self == nullptr || st.st_dev != self->st_dev || st.st_ino != self->st_ino;
}

Result<std::string> Find(std::string_view name, const struct stat *self) {
  std::string file(name);
  // A name with a slash is not searched for and never skipped as self. An existing file that is
  // not an executable regular file is reported with EACCES.
  if (file.find('/') != std::string::npos) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return Errorf("exec: %q: %v", file, SysError("stat", file).message());
    if (S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return file;
    return Errorf("exec: %q: %v", file, SysError("stat", file, EACCES).message());
  }
  const char *env = ::getenv("PATH");
  std::string_view path = env ? env : "";
  std::string candidate;
  std::size_t i = 0;
  // The "<=" visits the entry after the last ':', so "/bin:" tries "/bin/x" then "./x". An unset
  // or empty PATH still tries "./x".
  while (i <= path.size()) {
    std::size_t j = path.find(':', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view dir = path.substr(i, j - i);
    i = j + 1;
    // An empty entry means the working directory.
    candidate.assign(dir.empty() ? std::string_view(".") : dir);
    candidate += '/';
    candidate += file;
    if (IsCandidate(candidate, self)) return candidate;
  }
  return Errorf("exec: %q: executable file not found in $PATH", file);
}

}  // namespace

Result<std::string> LookPath(std::string_view name) { return Find(name, nullptr); }

Result<std::string> LookPathSkippingSelf(std::string_view name) {
  struct stat self {};
  // Without /proc nothing can be recognised; the search goes on unchanged.
  bool known = ::stat("/proc/self/exe", &self) == 0;
  return Find(name, known ? &self : nullptr);
}

// Parents are made first, by recursion. "/a/b/" trims to "/a/b" and recurses into "/a", which has
// its slash at 0 and stops. An existing non-directory fails with ENOTDIR.
Error MkdirAll(const std::string &path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", path, ENOTDIR);
  }
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  auto slash = parent.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MkdirAll(parent.substr(0, slash), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because the stat below may overwrite errno.
    int saved = errno;
    // Lost a race with another creator: fine when it made a directory.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", path, saved);
  }
  return {};
}

Result<std::string> ReadFile(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path);
  std::string data;
  // A 64 KiB stack buffer. Reads go on until read returns 0, interrupted reads are retried, and
  // the descriptor is closed on both paths.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = SysError("read", path);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<std::string> ReadLink(const std::string &path) {
  // The size starts at 256 and doubles. A result that fills the buffer may be cut off, so only n <
  // size is accepted; a 300-byte target is read at 512.
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return SysError("readlink", path);
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Error WriteFile(const std::string &path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return SysError("open", path);
  // On a write failure the close result is ignored, so the write error is the one returned.
  if (Error err = WriteAll(fd, data, path)) {
    ::close(fd);
    return err;
  }
  // A failing close is reported too, since it can carry an error from the writes.
  if (::close(fd) != 0) return SysError("close", path);
  return {};
}

Error WriteAll(int fd, std::string_view data, std::string_view shown) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of nothing would only be repeated for ever.
    if (n <= 0) return SysError("write", shown, n < 0 ? errno : EIO);
    // Each later write resumes at `done`, after the bytes already accepted.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  // A null environ gives an empty list.
  for (char **e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::string LookupIn(const std::vector<std::string> &env, std::string_view name) {
  // Searching from the end makes the last entry win. The size and '=' checks reject "PATHX=1" and
  // a bare "PATH" for "PATH", while "PATH=" gives "".
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->size() > name.size() && it->compare(0, name.size(), name) == 0 && (*it)[name.size()] == '=') {
      return it->substr(name.size() + 1);
    }
  }
  return "";
}

std::vector<std::string> WithoutVariable(const std::vector<std::string> &env, std::string_view name) {
  std::string prefix(name);
  prefix += '=';
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto &entry : env) {
    // Entries shorter than the prefix compare unequal and are kept: "FOO=1" goes, "FOOBAR=1"
    // stays.
    if (entry.compare(0, prefix.size(), prefix) != 0) out.push_back(entry);
  }
  return out;
}

std::string Getenv(const char *name) {
  const char *v = std::getenv(name);
  // An unset variable and one set to the empty string both give "".
  return v ? v : "";
}

std::string UtcNow(const char *format) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[64];
  // strftime returns 0 when the result does not fit in 64 bytes, which gives an empty string.
  return std::string(buf, std::strftime(buf, sizeof buf, format, &utc));
}

}  // namespace tavik::osutil
