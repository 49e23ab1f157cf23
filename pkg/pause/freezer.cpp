// The container's freezer cgroup: where runc's pause froze it, and how to
// thaw it without runc when runc itself cannot.
#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "pkg/osutil/osutil.h"
#include "pkg/osutil/unique_fd.h"
#include "pkg/pause/pause.h"

namespace tavik::pause {
namespace {

using Clock = std::chrono::steady_clock;

struct Mount {
  std::string root;   // the mounted part of the hierarchy
  std::string point;  // where it is mounted
  std::string type;
  std::string options;  // the super block's options: the v1 controllers
};

// mountinfo escapes blanks and the like as three octal digits.
std::string Unescape(const std::string &text) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1]) && octal(text[i + 2]) && octal(text[i + 3])) {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += text[i];
  }
  return out;
}

std::vector<Mount> CgroupMounts() {
  std::vector<Mount> out;
  auto text = osutil::ReadFile("/proc/self/mountinfo");
  if (!text.ok()) return out;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point, options, word;
    fields >> id >> parent >> dev >> root >> point >> options;
    while (fields >> word && word != "-") {
    }
    Mount m;
    std::string source;
    fields >> m.type >> source >> m.options;
    if (m.type != "cgroup" && m.type != "cgroup2") continue;
    m.root = Unescape(root);
    m.point = Unescape(point);
    out.push_back(std::move(m));
  }
  return out;
}

bool HasController(const std::string &list, const std::string &name) {
  std::istringstream items(list);
  std::string item;
  while (std::getline(items, item, ',')) {
    if (item == name) return true;
  }
  return false;
}

// `path` of a cgroup as seen through mount `m`; empty when the mount does not
// show it.
std::string Through(const Mount &m, const std::string &path) {
  if (m.root == "/") return osutil::JoinPath(m.point, path);
  if (path == m.root) return m.point;
  if (path.rfind(m.root + "/", 0) == 0) return osutil::JoinPath(m.point, path.substr(m.root.size()));
  return "";
}

bool Exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

Error WriteControl(const std::string &path, std::string_view value) {
  osutil::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return SysError("open", path);
  if (::write(fd.get(), value.data(), value.size()) != static_cast<ssize_t>(value.size()))
    return SysError("write", path);
  return {};
}

// v2 reports "frozen 0" in cgroup.events once every task runs again.
bool ThawedV2(const std::string &dir) {
  auto events = osutil::ReadFile(osutil::JoinPath(dir, "cgroup.events"));
  return events.ok() && events->find("frozen 0") != std::string::npos;
}

}  // namespace

Result<std::string> FreezerOf(pid_t pid) {
  const std::string cgroup_file = "/proc/" + std::to_string(pid) + "/cgroup";
  auto text = osutil::ReadFile(cgroup_file);
  if (!text.ok()) return text.error();
  std::string v1_path, v2_path;
  bool has_v2 = false;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    // "hierarchy-id:controller-list:path"; the path may itself hold ":".
    auto first = line.find(':');
    auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      v2_path = path;
      has_v2 = true;
    } else if (HasController(controllers, "freezer")) {
      v1_path = path;
    }
  }
  const auto mounts = CgroupMounts();
  // A v1 freezer, where there is one, is the one runc uses.
  if (!v1_path.empty()) {
    for (const auto &m : mounts) {
      if (m.type != "cgroup" || !HasController(m.options, "freezer")) continue;
      std::string dir = Through(m, v1_path);
      if (!dir.empty() && Exists(osutil::JoinPath(dir, "freezer.state"))) return dir;
    }
  }
  if (has_v2) {
    for (const auto &m : mounts) {
      if (m.type != "cgroup2") continue;
      std::string dir = Through(m, v2_path);
      if (!dir.empty() && Exists(osutil::JoinPath(dir, "cgroup.freeze"))) return dir;
    }
  }
  return Errorf("no freezer cgroup found for process %d in %s", pid, cgroup_file);
}

Error Thaw(const std::string &dir, std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  const std::string v1 = osutil::JoinPath(dir, "freezer.state");
  const std::string v2 = osutil::JoinPath(dir, "cgroup.freeze");
  const bool is_v1 = Exists(v1);
  if (!is_v1 && !Exists(v2)) return Errorf("thaw %s: no freezer control file", dir);
  const auto until = Clock::now() + limit;
  Error last;
  // v1 may answer FREEZING for a moment, and a thaw racing a freeze is
  // undone by it: written again until the kernel reports the group thawed.
  for (;;) {
    last = is_v1 ? WriteControl(v1, "THAWED") : WriteControl(v2, "0");
    if (!last) {
      if (is_v1) {
        auto state = osutil::ReadFile(v1);
        if (state.ok() && Trimmed(*state) == "THAWED") return {};
        last = Errorf("thaw %s: freezer.state is %s", dir, state.ok() ? Trimmed(*state) : state.error().message());
      } else {
        if (ThawedV2(dir)) return {};
        last = Errorf("thaw %s: cgroup.events does not report it thawed", dir);
      }
    }
    if (Clock::now() >= until) return last;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace tavik::pause
