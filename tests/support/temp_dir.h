// A directory below /tmp for one test, removed with everything in it when
// the test is done.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace tavik::testing {

class TempDir {
 public:
  explicit TempDir(const std::string &prefix = "tavik-test") {
    std::string pattern = "/tmp/" + prefix + ".XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  // Empty when the directory could not be made.
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tavik::testing
