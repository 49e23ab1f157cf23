/*
 * Stores pause records as one JSON file each under the paused directory. Write goes through a
 * temporary name that begins with a dot and then renames it into place. List skips dot names, so
 * it only ever returns files that were complete when renamed. Read applies the same id and root
 * check as Write, and Remove treats a missing file as done.
 */
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "pkg/osutil/unique_fd.h"
#include "pkg/pause/pause.h"

namespace tavik::pause {
namespace {

// Temporary names begin with a dot, which no record's name does (containerd's
// namespaces and ids begin with a letter or digit), so that List never
// returns a record that is still being written.
std::string TempPath(const std::string &path) {
  // The temporary name includes the writer's pid, so two processes writing the same record use
  // different files; for example, pid 42 writing default_c1 uses ".default_c1.tmp-42".
  return osutil::JoinPath(layout::kPausedDir, "." + osutil::BaseName(path) + ".tmp-" + std::to_string(::getpid()));
}

nlohmann::json ToJson(const Record &r) {
  return {{"id", r.id},
          {"root", r.root},
          {"location", r.location},
          {"freezer", r.freezer},
          {"owner_pid", r.owner_pid},
          {"owner_start", r.owner_start},
          {"paused_at_ms", r.paused_at_ms}};
}

}  // namespace

std::string RecordPath(const Record &r) { return layout::PauseRecord(osutil::BaseName(r.root), r.id); }

Error Write(const Record &r) {
  // This is the same check Read applies, so a record written here can be read back.
  if (r.id.empty() || r.root.empty()) return NewError("pause record needs a container id and a runtime root");
  if (Error err = osutil::MkdirAll(layout::kPausedDir, 0750)) return err;
  const std::string path = RecordPath(r);
  const std::string temp = TempPath(path);
  {
    // O_NOFOLLOW makes the open fail when the temporary name is a symbolic link, and O_TRUNC
    // discards anything left there by an earlier writer with the same pid.
    osutil::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return SysError("open", temp);
    Error err = osutil::WriteAll(fd.get(), ToJson(r).dump() + "\n", temp);
    // The record must survive the host's crash no worse than the freeze
    // itself does; on tmpfs this costs nothing.
    if (!err && ::fsync(fd.get()) != 0) err = SysError("fsync", temp);
    // The temporary file is removed on failure, so a failed write leaves no stray file behind.
    if (err) {
      ::unlink(temp.c_str());
      return err;
    }
  }
  // rename replaces an existing record, which is how a later pause rewrites the record in place.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Error err = SysError("rename", temp);
    ::unlink(temp.c_str());
    return err;
  }
  return {};
}

Result<Record> Read(const std::string &path) {
  auto text = osutil::ReadFile(path);
  if (!text.ok()) return text.error();
  Record r;
  try {
    auto doc = nlohmann::json::parse(*text);
    if (!doc.is_object()) return Errorf("pause record %s: not a JSON object", path);
    // at() throws when id or root is missing and get() throws when either is not a string; the
    // catch below turns both into errors, while the other fields default when absent.
    r.id = doc.at("id").get<std::string>();
    r.root = doc.at("root").get<std::string>();
    r.location = doc.value("location", "");
    r.freezer = doc.value("freezer", "");
    r.owner_pid = doc.value("owner_pid", pid_t{0});
    r.owner_start = doc.value("owner_start", std::uint64_t{0});
    r.paused_at_ms = doc.value("paused_at_ms", std::int64_t{0});
  } catch (const nlohmann::json::exception &e) {
    return Errorf("pause record %s: %s", path, e.what());
  }
  // A record that parses but has an empty id or root is rejected, like one that fails to parse.
  if (r.id.empty() || r.root.empty()) return Errorf("pause record %s: no container id or runtime root", path);
  return r;
}

Error Remove(const Record &r) {
  const std::string path = RecordPath(r);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysError("remove", path);
  return {};
}

std::vector<std::string> List() {
  std::vector<std::string> out;
  DIR *dir = ::opendir(layout::kPausedDir);
  // When the directory is missing, the list is empty rather than an error.
  if (dir == nullptr) return out;
  while (struct dirent *entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    // DT_UNKNOWN is accepted because some file systems do not report the entry type.
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    out.push_back(osutil::JoinPath(layout::kPausedDir, name));
  }
  ::closedir(dir);
  // readdir order is unspecified, and sorting makes it repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tavik::pause
