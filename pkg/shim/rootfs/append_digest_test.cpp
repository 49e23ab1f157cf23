// The digest of a file taken while it is written equals the digest of the
// file once written, however the writes and the reads interleave.
#include "pkg/shim/rootfs/append_digest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>

#include "pkg/osutil/osutil.h"
#include "pkg/osutil/unique_fd.h"
#include "pkg/shim/rootfs/digest.h"
#include "tests/support/temp_dir.h"

namespace tavik::rootfs {
namespace {

TEST(AppendDigestTest, NamesWhatTheFileHoldsWhateverTheWritesSizes) {
  testing::TempDir tmp;
  struct Case {
    const char *name;
    std::size_t total;
    std::size_t largest_write;
  };
  // Nothing; writes smaller than a read; writes across many reads.
  for (const Case &c :
       {Case{"empty", 0, 1}, Case{"small writes", 100000, 700}, Case{"large writes", 5 << 20, 3 << 20}}) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp.path() + "/" + c.name;
    osutil::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    std::mt19937 random(7);
    std::string data(c.total, '\0');
    for (char &b : data) b = static_cast<char>(random());
    AppendDigest digest(fd.get());
    for (std::size_t at = 0; at < data.size();) {
      const std::size_t n = std::min(data.size() - at, 1 + random() % c.largest_write);
      ASSERT_FALSE(osutil::WriteAll(fd.get(), data.substr(at, n), path));
      digest.Appended(n);
      at += n;
    }
    auto got = digest.Finish();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, DigestFile(path, nullptr).value());
  }
}

TEST(AppendDigestTest, GivesUpWithoutFinishAndFailsOnAFileShorterThanSaid) {
  testing::TempDir tmp;
  const std::string path = tmp.path() + "/short";
  osutil::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  { AppendDigest abandoned(fd.get()); }  // returns: nothing waits for bytes that never come
  AppendDigest digest(fd.get());
  ASSERT_FALSE(osutil::WriteAll(fd.get(), "abc", path));
  digest.Appended(10);
  EXPECT_FALSE(digest.Finish().ok());
}

}  // namespace
}  // namespace tavik::rootfs
