/*
 * Helpers the fuzz targets share, each of which ends the process with abort on failure so the
 * fuzzer records it as a finding: mount isolation, whole-file writes, splitting inputs at NUL
 * bytes, and invariant checks.
 */
#include "fuzz/common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/host_isolation.h"

namespace tavik::fuzz {

void IsolateOrDie() {
  if (Error err = testing::IsolateHostPaths()) {
    std::fprintf(stderr, "fuzz: isolate host paths: %s\n", err.message().c_str());
    std::abort();
  }
}

void WriteFileOrDie(const std::string &path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  // open applies `mode` only when it creates the file, and then minus the umask. fchmod sets it
  // exactly, on an existing file too.
  if (fd < 0 || ::fchmod(fd, mode) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // A zero return counts as failure, so the loop cannot spin; an interrupted write also aborts.
    if (n <= 0) {
      std::perror(path.c_str());
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::vector<std::string> SplitAtNul(const std::uint8_t *data, std::size_t size) {
  std::vector<std::string> words;
  // Empty input gives no words, but a lone NUL gives two empty ones. "a\0b" gives {"a","b"} and
  // "a\0" gives {"a",""}.
  if (size == 0) return words;
  std::string word;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(std::move(word));
      // The clear puts the moved-from string back in a known empty state before reuse.
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  // The bytes after the last NUL always form the final word.
  words.push_back(std::move(word));
  return words;
}

void Check(bool ok, const char *what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

}  // namespace tavik::fuzz
