// tavikctl import FILE|- LOCATION
#include <fcntl.h>
#include <unistd.h>

#include "cmd/tavikctl/commands.h"
#include "pkg/osutil/unique_fd.h"
#include "pkg/travel/archive.h"

namespace tavik::ctl {

int RunImport(const std::vector<std::string> &args) {
  auto flags = ParseFlags(args, {});
  if (!flags.ok()) return Fail("import", flags.error());
  if (flags->positional.size() != 2) return Usage("import");
  const std::string &file = flags->positional[0];
  // `owned` stays empty for "-", so standard input is never closed. An opened file is closed when
  // `owned` goes out of scope.
  osutil::UniqueFd owned;
  int fd = STDIN_FILENO;
  if (file != "-") {
    owned.reset(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!owned) return Fail("import", SysError("open", file));
    fd = owned.get();
  }
  // LOCATION is passed as given and is not resolved under any work directory.
  travel::LocationImporter importer(flags->positional[1]);
  if (Error err = travel::ImportArchive(fd, importer)) return Fail("import", err);
  return 0;
}

}  // namespace tavik::ctl
