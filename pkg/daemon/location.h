// The claim of a checkpoint location: the job creates the location's
// directory itself, so that exactly one job owns it, and holds it open
// until the job ends.
#pragma once

#include <memory>
#include <string>

#include "pkg/errors/error.h"
#include "pkg/osutil/unique_fd.h"

namespace tavik::daemon {

class ClaimedLocation {
 public:
  // The path the agent gets: names the claimed directory.
  const std::string &path() const { return path_; }
  // Removes the directory when nothing was written into it, so that a
  // retry is not refused for a location a failed job left empty.
  void RemoveIfEmpty();

 private:
  friend Result<ClaimedLocation> ClaimLocation(const std::string &location, const std::string &beneath);
  // Keeps the location in the set of locations jobs write now.
  std::shared_ptr<void> active_;
  osutil::UniqueFd parent_;
  osutil::UniqueFd dir_;
  std::string name_;
  std::string path_;
};

// Creates `location` (absolute, clean) with its missing parents, mode 0750.
// Fails with "location '<location>' already exists" when it exists, except
// for what a failed job left there (see IsFailedLeftover): that location is
// taken again, emptied of everything but the agent's log, which goes on.
//
// With `beneath` (the work directory, for a location the client gave
// relative to it) every element below `beneath` is created or opened
// through the descriptor of its parent without following symbolic links,
// so a link planted in the work directory cannot carry the checkpoint
// anywhere else; a link on the way is refused. The agent, which opens the
// path later, gets the real path of the claimed directory as the kernel
// names it through the held descriptor: it holds no link, and replacing
// one of its directories needs write access inside the work directory,
// which belongs to the daemon alone.
Result<ClaimedLocation> ClaimLocation(const std::string &location, const std::string &beneath = "");

// True when the directory `name` under `parent_fd` holds what a failed
// checkpoint leaves: only entries the agent itself makes in a location, and
// no manifest (a complete checkpoint has one). A directory with anything
// else in it belongs to someone else and is never emptied.
bool IsFailedLeftover(int parent_fd, const std::string &name);

// True when `location` (absolute, clean) is a failed job's leftover that no
// job of this daemon writes into now: a new job may take it.
bool ReusableLocation(const std::string &location);

}  // namespace tavik::daemon
