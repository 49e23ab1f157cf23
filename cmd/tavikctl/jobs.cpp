// tavikctl jobs: the checkpoint jobs the daemon runs now.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "cmd/tavikctl/commands.h"
#include "pkg/client/client.h"

namespace tavik::ctl {

int RunJobs(const std::vector<std::string> &args) {
  Result<Flags> flags = ParseFlags(args, {"socket"}, {"json"});
  if (!flags.ok() || !flags->positional.empty()) return Usage("jobs");
  client::Request request;
  request.path = "/jobs";
  Result<client::Response> response = client::Send(SocketFlag(*flags), request);
  if (!response.ok()) return Fail("jobs", response.error());
  // Parsing is done without exceptions. A malformed body yields a discarded value, which is not an
  // array and so fails the next check.
  nlohmann::json list = nlohmann::json::parse(response->body, nullptr, false);
  if (!list.is_array()) return Fail("jobs", Errorf("unexpected answer from the daemon: %s", response->body));
  // With --json the body is printed exactly as received, with no newline added, and only after it
  // has been checked to be an array.
  if (flags->Has("json")) {
    std::fputs(response->body.c_str(), stdout);
    return 0;
  }
  std::printf("%-32s %-12s %9s  %s\n", "CONTAINER", "NAMESPACE", "ELAPSED", "LOCATION");
  for (const auto &job : list) {
    // value() supplies defaults, so a missing field prints as empty, 0 or not detached. An empty
    // namespace shows as "-".
    std::string ns = job.value("namespace", "");
    // Width 8 plus the "s" fills the 9-wide ELAPSED column.
    std::printf("%-32s %-12s %8.1fs  %s%s\n", job.value("container", "").c_str(), ns.empty() ? "-" : ns.c_str(),
                job.value("elapsed_seconds", 0.0), job.value("location", "").c_str(),
                job.value("detached", false) ? " (detached)" : "");
  }
  return 0;
}

}  // namespace tavik::ctl
