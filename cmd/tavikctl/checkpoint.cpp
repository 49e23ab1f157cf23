// tavikctl checkpoint: one request to the daemon; the exit status says
// whether the checkpoint was made.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "cmd/tavikctl/commands.h"
#include "pkg/client/client.h"

namespace tavik::ctl {

// Exactly two positional arguments, container id and location. Returns 0 when the daemon reports
// "success" or "started", 1 for any other outcome or failed request, and Usage's status for bad
// arguments.
int RunCheckpoint(const std::vector<std::string> &args) {
  Result<Flags> flags = ParseFlags(args, {"timeout", "namespace", "socket"}, {"json"});
  if (!flags.ok()) {
    std::fprintf(stderr, "tavikctl checkpoint: %s\n", flags.error().message().c_str());
    return Usage("checkpoint");
  }
  if (flags->positional.size() != 2) return Usage("checkpoint");
  client::Request request;
  request.method = "POST";
  request.path = "/checkpoint";
  // The names the daemon's form reads: container_id, location, timeout.
  request.form = {{"container_id", flags->positional[0]}, {"location", flags->positional[1]}};
  if (flags->Has("timeout")) request.form.emplace_back("timeout", flags->Get("timeout"));
  if (flags->Has("namespace")) request.form.emplace_back("namespace", flags->Get("namespace"));
  // The JSON answer always: it tells the outcome without parsing a sentence.
  request.accept = "application/json";
  Result<client::Response> response = client::Send(SocketFlag(*flags), request);
  if (!response.ok()) return Fail("checkpoint", response.error());

  // Parsing without exceptions: bad JSON becomes a discarded value, which is no object, so the
  // check below reports the raw body.
  nlohmann::json doc = nlohmann::json::parse(response->body, nullptr, false);
  if (!doc.is_object() || !doc.contains("outcome")) {
    return Fail("checkpoint", Errorf("unexpected answer from the daemon: %s", response->body));
  }
  const std::string outcome = doc.value("outcome", "");
  const bool ok = outcome == "success" || outcome == "started";
  // With --json the body is printed as received; only the exit status reflects the outcome.
  if (flags->Has("json")) {
    std::fputs(response->body.c_str(), stdout);
    return ok ? 0 : 1;
  }
  if (!ok) {
    // Missing keys print as empty lines rather than failing.
    std::fprintf(stderr, "tavikctl checkpoint: %s\n", doc.value("cause", "").c_str());
    if (doc.contains("retry")) std::fprintf(stderr, "tavikctl checkpoint: %s\n", doc.value("retry", "").c_str());
    return 1;
  }
  // "started" succeeds without the measurements, so only container and location are printed.
  if (outcome == "started") {
    std::printf("checkpoint of %s into %s started\n", doc.value("container", "").c_str(),
                doc.value("location", "").c_str());
    return 0;
  }
  std::printf("checkpoint of %s into %s\n", doc.value("container", "").c_str(), doc.value("location", "").c_str());
  std::printf("  digest       %s\n", doc.value("digest", "").c_str());
  // Absent numbers print as 0.
  std::printf("  frozen       %lld ms\n", static_cast<long long>(doc.value("frozen_ms", 0LL)));
  std::printf("  took         %lld ms\n", static_cast<long long>(doc.value("duration_ms", 0LL)));
  std::printf("  image        %lld bytes\n", static_cast<long long>(doc.value("image_bytes", 0LL)));
  std::printf("  rootfs diff  %lld bytes\n", static_cast<long long>(doc.value("diff_bytes", 0LL)));
  return 0;
}

}  // namespace tavik::ctl
