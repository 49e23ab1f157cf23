/*
 * Resumes containers whose pause record outlived the agent that made it. Both entry points list
 * every record, read it and leave a record whose owner still runs. ResumeLeftPause serves one
 * job's container and location. ResumeOrphanedPauses covers every record and takes the container's
 * token before resuming.
 */
#include "pkg/daemon/paused.h"

#include <optional>

#include "pkg/daemon/container.h"
#include "pkg/glog/glog.h"
#include "pkg/osutil/osutil.h"
#include "pkg/pause/pause.h"

namespace tavik::daemon {
namespace {

// Resumes the container of `record`, whose owner is gone; logs the outcome.
Error ResumeFromRecord(const pause::Record &record) {
  glog::Infof("container %s was left paused by agent %d (record %s), resuming it", record.id, record.owner_pid,
              pause::RecordPath(record));
  // The error is both logged and returned, so ResumeLeftPause can report it while the orphan pass
  // drops it.
  if (Error err = pause::Resume(record)) {
    glog::Infof("failed to resume container %s from its pause record: %v", record.id, err);
    return err;
  }
  glog::Infof("resumed container %s from its pause record", record.id);
  return {};
}

}  // namespace

LeftPause ResumeLeftPause(const std::string &id, const std::string &location) {
  LeftPause out;
  const std::string wanted = osutil::CleanPath(location);
  for (const std::string &path : pause::List()) {
    Result<pause::Record> record = pause::Read(path);
    // Unreadable records, and records of another container or location, are skipped without a log
    // line.
    if (!record.ok() || record->id != id || osutil::CleanPath(record->location) != wanted) continue;
    if (pause::OwnerAlive(*record)) {
      glog::Infof("container %s is paused by running agent %d, left to it", id, record->owner_pid);
      continue;
    }
    // found stays true even when the resume fails; with several matching records, err keeps the
    // last failure.
    out.found = true;
    if (Error err = ResumeFromRecord(*record)) out.err = err;
  }
  return out;
}

void ResumeOrphanedPauses(bool quiet) {
  for (const std::string &path : pause::List()) {
    Result<pause::Record> record = pause::Read(path);
    if (!record.ok()) {
      glog::Infof("unreadable pause record %s, left as it is: %v", path, record.error());
      continue;
    }
    if (pause::OwnerAlive(*record)) {
      if (!quiet) glog::Infof("container %s is paused by running agent %d, left to it", record->id, record->owner_pid);
      continue;
    }
    // The token stays held in this scope until the resume below returns.
    std::optional<Token> token = TakeToken(record->id);
    if (!token) continue;  // its job sees to it, or the next pass does
    (void)ResumeFromRecord(*record);
  }
}

}  // namespace tavik::daemon
