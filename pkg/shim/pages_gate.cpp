#include "pkg/shim/pages_gate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "pkg/shim/criu_config.h"

namespace tavik::shim {
namespace {

// CRIU runs every action script at every action; this one acts only at
// post-restore. Opening the FIFO does not wait while the agent holds it open
// for writing; reading does, until the agent has its verdict. An agent that
// died leaves no writer: the read then ends (or never begins) and the wait
// is bounded by the restore's own limit, so the processes are never let go
// without a verdict and CRIU never waits for ever.
std::string GateScript(const std::string &fifo, std::chrono::seconds wait) {
  return Sprintf(
      "#!/bin/sh\n"
      "[ \"$CRTOOLS_SCRIPT_ACTION\" = post-restore ] || exit 0\n"
      "verdict=$(timeout %d head -n 1 '%s')\n"
      "[ \"$verdict\" = ok ]\n",
      static_cast<long long>(wait.count()), fifo);
}

}  // namespace

bool IsGatedPages(const ManifestFile &file) {
  const std::string prefix = std::string(layout::kImageDirName) + "/pages-";
  return file.size >= kGatedPagesFrom && file.path.rfind(prefix, 0) == 0 && file.path.size() > 4 &&
         file.path.compare(file.path.size() - 4, 4, ".img") == 0;
}

Result<std::unique_ptr<PagesGate>> PagesGate::Start(const std::string &location, std::vector<ManifestFile> files,
                                                    const std::string &root_name, const std::string &id,
                                                    std::chrono::seconds wait) {
  const std::string script = layout::RestorePagesGateScript(root_name, id);
  const std::string fifo = layout::RestorePagesGateFifo(root_name, id);
  for (const std::string *path : {&script, &fifo}) {
    if (Error err = CheckPlainPath(*path)) return err;
  }
  if (Error err = osutil::MkdirAll(layout::RestoreDir(root_name, id), 0750)) return err;
  // A FIFO of an earlier restore of the same container may hold its verdict.
  if (::unlink(fifo.c_str()) != 0 && errno != ENOENT) return SysError("unlink", fifo);
  if (::mkfifo(fifo.c_str(), 0600) != 0) return SysError("mkfifo", fifo);
  // Read and write: opening does not wait for a reader, and the script's
  // open finds a writer.
  osutil::UniqueFd fd(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return SysError("open", fifo);
  if (Error err = osutil::WriteFile(script, GateScript(fifo, wait), 0750)) return err;
  std::unique_ptr<PagesGate> gate(new PagesGate(script, std::move(fd)));
  PagesGate *g = gate.get();
  g->hashing_ = std::thread([g, location, files = std::move(files)] {
    g->verdict_ = VerifyFiles(location, files);
    const char *answer = g->verdict_ ? "refused\n" : "ok\n";
    // A short write to a pipe with room cannot fail in part; a failed one
    // leaves the script waiting until the restore's time limit.
    (void)!::write(g->fifo_.get(), answer, std::char_traits<char>::length(answer));
  });
  return gate;
}

PagesGate::~PagesGate() {
  if (hashing_.joinable()) hashing_.join();
}

Error PagesGate::Verdict() {
  if (hashing_.joinable()) hashing_.join();
  return verdict_;
}

}  // namespace tavik::shim
