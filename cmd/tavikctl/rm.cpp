// tavikctl rm: removes a checkpoint location, and nothing that is not one.
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "cmd/tavikctl/checkpoint_info.h"
#include "cmd/tavikctl/commands.h"
#include "pkg/client/client.h"

namespace tavik::ctl {

int RunRm(const std::vector<std::string> &args) {
  namespace fs = std::filesystem;
  Result<Flags> flags = ParseFlags(args, {"work-dir", "socket"});
  if (!flags.ok() || flags->positional.size() != 1) return Usage("rm");
  const std::string location = ResolveLocation(flags->positional[0], WorkDirFlag(*flags));
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(location, ec))) {
    return Fail("rm", Errorf("%s is not a checkpoint location (no such directory)", location));
  }
  // A directory that holds anything a checkpoint does not write is someone
  // else's: rm never takes it.
  if (!HoldsOnlyCheckpointFiles(location)) {
    return Fail("rm", Errorf("%s holds files that are not a checkpoint's; not removed", location));
  }
  // A job writing there now would fail half-way; a daemon that does not
  // answer runs no job.
  client::Request request;
  request.path = "/jobs";
  if (auto response = client::Send(SocketFlag(*flags), request); response.ok()) {
    nlohmann::json jobs = nlohmann::json::parse(response->body, nullptr, false);
    if (jobs.is_array()) {
      for (const auto &job : jobs) {
        if (job.value("location", "") == location) {
          return Fail("rm",
                      Errorf("a checkpoint of %s is being written to %s now", job.value("container", ""), location));
        }
      }
    }
  }
  fs::remove_all(location, ec);
  if (ec) return Fail("rm", Errorf("remove %s: %s", location, ec.message()));
  std::printf("removed %s\n", location.c_str());
  return 0;
}

}  // namespace tavik::ctl
