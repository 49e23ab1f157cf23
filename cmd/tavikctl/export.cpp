// tavikctl export LOCATION FILE|-
#include <fcntl.h>
#include <unistd.h>

#include "cmd/tavikctl/commands.h"
#include "pkg/osutil/unique_fd.h"
#include "pkg/travel/archive.h"

namespace tavik::ctl {

// Only --compression takes a value; any other flag is an error. The codec defaults to zstd.
int RunExport(const std::vector<std::string> &args) {
  auto flags = ParseFlags(args, {"compression"});
  if (!flags.ok()) return Fail("export", flags.error());
  if (flags->positional.size() != 2) return Usage("export");
  auto compression = travel::ParseCompression(flags->Get("compression", "zstd"));
  if (!compression.ok()) return Fail("export", compression.error());
  const std::string &location = flags->positional[0];
  const std::string &file = flags->positional[1];

  // Standard output gets the archive directly, so there is no partial file to rename or remove.
  if (file == "-") {
    if (Error err = travel::ExportLocation(location, STDOUT_FILENO, *compression)) return Fail("export", err);
    return 0;
  }
  // Written under another name and renamed when whole, so a FILE that
  // exists is a complete archive.
  const std::string partial = file + ".partial";
  // O_EXCL makes the create fail when a ".partial" file already exists, for example one left by an
  // export that was killed. That file is never overwritten.
  osutil::UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return Fail("export", SysError("create", partial));
  Error err = travel::ExportLocation(location, fd.get(), *compression);
  // The data reaches the disk before the final name appears.
  if (!err && ::fsync(fd.get()) != 0) err = SysError("fsync", partial);
  fd.reset();
  // RENAME_NOREPLACE makes the rename fail when FILE already exists, so an existing file is never
  // replaced.
  if (!err && ::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) != 0)
    err = SysError("rename", partial);
  // Any failure after the create removes the partial file.
  if (err) {
    ::unlink(partial.c_str());
    return Fail("export", err);
  }
  return 0;
}

}  // namespace tavik::ctl
