// The page data of a checkpoint, verified while CRIU restores. Hashing a
// large pages image before runc starts is most of a restore's own time;
// CRIU reads the same file meanwhile only to put it into processes that have
// not run yet. So the agent hashes it on a thread of its own beside the
// restore, and CRIU's post-restore action (after all memory is in place,
// before any restored process runs its own code) waits on a script for the
// agent's verdict: a mismatch makes the script fail, and CRIU then kills
// the processes and fails the restore. Nothing unverified runs.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/osutil/unique_fd.h"
#include "pkg/shim/manifest.h"

namespace tavik::shim {

// Pages images from this size on are worth verifying beside the restore;
// smaller ones are hashed before it, like every other file.
inline constexpr std::int64_t kGatedPagesFrom = 4ll << 20;

// True for CRIU's page data ("image/pages-N.img") of at least
// kGatedPagesFrom bytes.
bool IsGatedPages(const ManifestFile &file);

class PagesGate {
 public:
  // Writes the gate's script and FIFO into the container's restore directory
  // and starts hashing `files` of `location`. The script waits at most
  // `wait` for the verdict.
  static Result<std::unique_ptr<PagesGate>> Start(const std::string &location, std::vector<ManifestFile> files,
                                                  const std::string &root_name, const std::string &id,
                                                  std::chrono::seconds wait);
  PagesGate(const PagesGate &) = delete;
  PagesGate &operator=(const PagesGate &) = delete;
  ~PagesGate();

  // The script CRIU is to run at its post-restore action.
  const std::string &Script() const { return script_; }
  // Waits for the hashing to end: none when every file matched.
  Error Verdict();

 private:
  PagesGate(std::string script, osutil::UniqueFd fifo) : script_(std::move(script)), fifo_(std::move(fifo)) {}

  std::string script_;
  osutil::UniqueFd fifo_;
  std::thread hashing_;
  Error verdict_;
};

}  // namespace tavik::shim
