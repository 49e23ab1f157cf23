// The daemon's request handling up to admission: form parsing of the query
// and the body, then the id, location and time-out rules. Whatever comes in,
// an admitted job names a valid id, an absolute clean location (inside the
// work directory when it was given relative) and gives its token back.
// Input: method, query, content type and body separated by NUL bytes.
#include "fuzz/common.h"
#include "pkg/daemon/container.h"
#include "pkg/daemon/form.h"
#include "pkg/daemon/settings.h"
#include "pkg/osutil/osutil.h"
#include "pkg/validate/validate.h"

namespace {

// One line: a single line feed, at the end, and no other control character
// (C0, DEL, C1 as UTF-8, the Unicode line and paragraph separators) that a
// terminal or a log reader could take as a line break or a command.
bool OneLine(const std::string &text) {
  if (text.empty() || text.find('\n') != text.size() - 1) return false;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) return false;
    if (text.compare(i, 3, "\xe2\x80\xa8") == 0 || text.compare(i, 3, "\xe2\x80\xa9") == 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  tavik::daemon::workDir = "/var/lib/tavik";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::vector<std::string> parts = tavik::fuzz::SplitAtNul(data, size);
  parts.resize(4);
  const std::string &method = parts[0], &query = parts[1], &content_type = parts[2], &body = parts[3];

  auto form = tavik::daemon::ParseForm(method, query, content_type, body, false);
  bool admitted_before = false;
  for (int round = 0; round < 2; ++round) {
    auto admitted = tavik::daemon::AdmitCheckpoint(form);
    if (auto *refusal = std::get_if<std::string>(&admitted)) {
      tavik::fuzz::Check(OneLine(*refusal), "a refusal is one line");
      // The first round's token went back with its job.
      tavik::fuzz::Check(!admitted_before, "a token given back admits the same request again");
      continue;
    }
    admitted_before = true;
    auto &job = std::get<tavik::daemon::CheckpointJob>(admitted);
    tavik::fuzz::Check(tavik::validate::ValidateContainerID(job.id), "an admitted id is valid");
    tavik::fuzz::Check(!job.location.empty() && job.location[0] == '/', "an admitted location is absolute");
    tavik::fuzz::Check(tavik::osutil::CleanPath(job.location) == job.location, "an admitted location is clean");
    std::string given = form->Get("location");
    if (!given.empty() && given[0] != '/') {
      const std::string &work = tavik::daemon::workDir;
      tavik::fuzz::Check(job.location == work || job.location.rfind(work + "/", 0) == 0,
                         "a relative location stays in the work directory");
    }
  }
  return 0;
}
