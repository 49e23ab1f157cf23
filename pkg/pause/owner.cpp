/*
 * Reads the state letter and start time of a process from /proc/<pid>/stat. StartTime gives the
 * start time to store in a record, and OwnerAlive compares it again later, so a pid reused by
 * another process does not pass for the record's owner.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "pkg/osutil/unique_fd.h"
#include "pkg/pause/pause.h"

namespace tavik::pause {
namespace {

struct Stat {
  char state = '?';
  std::uint64_t start = 0;
};

Result<Stat> ReadStat(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  osutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return SysError("open", path);
  char buf[1024];
  // A single read of at most 1023 bytes, which leaves room for the terminator added below.
  ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return SysError("read", path, n < 0 ? errno : EIO);
  buf[n] = '\0';
  // The command name in parentheses may hold blanks and ")": the fields
  // follow the last ")". Field 3 (state) comes first after it.
  std::string_view text(buf, static_cast<std::size_t>(n));
  auto paren = text.rfind(')');
  // After the last ")" a blank and then the state letter must follow, so paren + 2 has to be
  // inside the text.
  if (paren == std::string_view::npos || paren + 2 >= text.size()) return Errorf("%s: malformed", path);
  Stat st;
  st.state = text[paren + 2];
  const char *p = buf + paren + 3;
  // Fields 4 to 21, then the start time (22).
  for (int field = 4; field <= 21; ++field) {
    char *end = nullptr;
    // strtoll skips leading blanks, so each call consumes one field and the blank before it; the
    // value is discarded.
    std::strtoll(p, &end, 10);
    if (end == p) return Errorf("%s: malformed", path);
    p = end;
  }
  char *end = nullptr;
  st.start = std::strtoull(p, &end, 10);
  if (end == p) return Errorf("%s: malformed", path);
  return st;
}

}  // namespace

Result<std::uint64_t> StartTime(pid_t pid) {
  auto st = ReadStat(pid);
  if (!st.ok()) return st.error();
  return st->start;
}

bool OwnerAlive(const Record &r) {
  if (r.owner_pid <= 0) return false;
  auto st = ReadStat(r.owner_pid);
  if (!st.ok()) return false;
  // 'Z' is a zombie and 'X' or 'x' is dead; either counts as gone even when the start time
  // matches.
  if (st->state == 'Z' || st->state == 'X' || st->state == 'x') return false;
  return st->start == r.owner_start;
}

}  // namespace tavik::pause
