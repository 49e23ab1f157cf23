/*
 * Builds the JSON answers a checkpoint client gets. ReportJson turns a job's error, detached and
 * timed-out flags into an outcome word. For a finished success it adds what the location's
 * manifest records, and for a failure a retry hint from RetryAdvice. RefusalJson wraps a refusal's
 * one-line body, and WantsJson reads the Accept field to decide which answer a client gets.
 */
#include "pkg/daemon/report.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "pkg/daemon/location.h"
#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "pkg/shim/manifest.h"

namespace tavik::daemon {
namespace {

using nlohmann::json;

// Drops trailing whitespace only, such as a final newline.
std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

std::string Outcome(const JobReport &r) {
  // An error outranks detached: a detached job that failed reports "failed" or "timeout".
  if (!r.err) return r.detached ? "started" : "success";
  return r.timed_out ? "timeout" : "failed";
}

// What to do before asking again for the same location.
std::string RetryAdvice(const std::string &location) {
  struct stat st {};
  // When the path does not exist or cannot be inspected, nothing blocks naming it again.
  if (::lstat(location.c_str(), &st) != 0) return "a retry may name the same location";
  if (ReusableLocation(location)) {
    return "the location holds only what this job left; a retry may name it again";
  }
  return "remove " + location + " before a retry, or name another location";
}

}  // namespace

std::string ReportJson(const JobReport &r) {
  // Text from the agent may hold any byte; the answer must stay valid JSON.
  constexpr auto kReplace = json::error_handler_t::replace;
  json doc = {
      {"outcome", Outcome(r)},  {"cause", r.err ? r.err.message() : ""}, {"container", r.id}, {"namespace", r.ns},
      {"location", r.location}, {"duration_ms", r.duration_ms},
  };
  // A detached or failed job gets no digest or manifest fields.
  if (!r.err && !r.detached) {
    auto manifest = shim::ReadManifest(r.location);
    if (manifest.ok() && manifest->has_value()) {
      const shim::Manifest &m = **manifest;
      std::int64_t image_bytes = 0, diff_bytes = 0;
      std::string digest;
      for (const shim::ManifestFile &f : m.files) {
        // rfind at position 0 is a prefix test: every file under the image directory adds its size
        // to image_bytes.
        if (f.path.rfind(std::string(layout::kImageDirName) + "/", 0) == 0) image_bytes += f.size;
        if (f.path == layout::kRootfsDiffName) {
          diff_bytes = f.size;
          digest = f.sha256;
        }
      }
      json steps = json::object();
      for (const auto &[name, ms] : m.steps_ms) steps[name] = ms;
      // A request that named no namespace reports the one the manifest recorded.
      if (r.ns.empty()) doc["namespace"] = m.ns;
      doc["digest"] = digest;
      doc["image"] = m.image;
      doc["frozen_ms"] = m.frozen_ms;
      doc["steps_ms"] = steps;
      doc["image_bytes"] = image_bytes;
      doc["diff_bytes"] = diff_bytes;
      doc["total_bytes"] = m.total_bytes;
      doc["created"] = m.created;
    } else {
      // Without a usable manifest, the digest comes from the location's digest file, or is empty
      // when that cannot be read.
      Result<std::string> digest = osutil::ReadFile(layout::Location(r.location).RootfsDigest());
      doc["digest"] = digest.ok() ? Trim(*digest) : "";
    }
  }
  if (r.err) doc["retry"] = RetryAdvice(r.location);
  // Compact output ending in a newline; invalid UTF-8 becomes the replacement character instead of
  // throwing.
  return doc.dump(-1, ' ', false, kReplace) + "\n";
}

std::string RefusalJson(const std::string &body) {
  json doc = {{"outcome", "refused"}, {"cause", Trim(body)}};
  return doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

bool WantsJson(const std::string &accept) {
  std::string lower = accept;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Case-insensitive substring test, so "Application/JSON; q=0.9" asks for JSON.
  return lower.find("application/json") != std::string::npos;
}

}  // namespace tavik::daemon
