/*
 * Builds a runc bundle directory for tests and reads the number that a container's counter loop
 * writes. MakeBusyboxBundle lays out rootfs with the host's /bin/busybox and relative applet
 * links. It then has `runc spec` write a default config.json and rewrites that file from
 * BundleOptions. ReadNumber parses a file into a long and uses -1 for missing, empty or unparsable
 * content. WaitNumberAbove polls it every 20 ms, and the counter helpers point both at
 * rootfs/count.
 */
#include "tests/support/busybox_bundle.h"

#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/osutil/osutil.h"
#include "tests/support/run_command.h"

namespace tavik::testing {
namespace {

constexpr char kBusybox[] = "/bin/busybox";
// Each name becomes a link to busybox in rootfs/bin, and busybox picks the applet from the name it
// was called by.
constexpr const char *kApplets[] = {"sh", "sleep", "mv", "cat", "echo", "ls", "true", "kill"};

// The whole file is read into memory and written anew, so the target gets `mode` rather than the
// source's permissions.
Error CopyFile(const std::string &from, const std::string &to, mode_t mode) {
  auto data = osutil::ReadFile(from);
  if (!data.ok()) return data.error();
  return osutil::WriteFile(to, *data, mode);
}

}  // namespace

Error MakeBusyboxBundle(const std::string &dir, const BundleOptions &options) {
  const std::string bin = dir + "/rootfs/bin";
  if (Error err = osutil::MkdirAll(bin, 0755)) return err;
  for (const char *sub : {"/rootfs/proc", "/rootfs/dev", "/rootfs/sys", "/rootfs/tmp", "/rootfs/root"}) {
    if (Error err = osutil::MkdirAll(dir + sub, 0755)) return err;
  }
  if (Error err = CopyFile(kBusybox, bin + "/busybox", 0755)) return err;
  for (const char *applet : kApplets) {
    const std::string link = bin + "/" + applet;
    // Links are relative ("busybox"), so they resolve inside the container's root. EEXIST is
    // accepted so the function can run again over an existing bundle.
    if (::symlink("busybox", link.c_str()) != 0 && errno != EEXIST) return SysError("symlink", link);
  }

  ::unlink((dir + "/config.json").c_str());
  CommandOptions run;
  run.cwd = dir;
  run.timeout_s = 20;
  // `runc spec` refuses to overwrite an existing config.json, hence the unlink above. It writes
  // the default spec into cwd.
  CommandResult spec = RunCommand({"runc", "spec"}, run);
  if (spec.status != 0) return Errorf("runc spec in %s: %s", dir, spec.err);
  auto text = osutil::ReadFile(dir + "/config.json");
  if (!text.ok()) return text.error();
  try {
    auto config = nlohmann::json::parse(*text);
    auto &process = config["process"];
    process["terminal"] = false;
    // With the default script this gives args ["/bin/sh", "-c", "i=0; while :; ..."].
    process["args"] = {"/bin/sh", "-c", options.script};
    // Entries are appended after whatever env the default spec already holds.
    for (const auto &entry : options.env) process["env"].push_back(entry);
    // CRIU restores into the same directory, and the counter writes there.
    config["root"]["readonly"] = false;
    for (const auto &m : options.mounts) {
      config["mounts"].push_back(
          {{"destination", m.destination}, {"type", m.type}, {"source", m.source}, {"options", m.options}});
    }
    return osutil::WriteFile(dir + "/config.json", config.dump(1), 0644);
  } catch (const nlohmann::json::exception &e) {
    return Errorf("runc spec in %s: %s", dir, e.what());
  }
}

long ReadNumber(const std::string &path) {
  auto text = osutil::ReadFile(path);
  // A missing or empty file gives -1, which is below any counter value, so a waiter keeps polling.
  if (!text.ok() || text->empty()) return -1;
  try {
    // stol skips leading whitespace and stops at the newline that echo writes, so "42\n" gives 42.
    // Text without leading digits throws and gives -1.
    return std::stol(*text);
  } catch (...) {
    return -1;
  }
}

long WaitNumberAbove(const std::string &path, long value, double timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  long seen = ReadNumber(path);
  // This returns without sleeping when the first read already exceeds value; for example, value 5
  // with the file holding 7 returns 7. On timeout the last read is returned (possibly -1 or at
  // most value), so callers must compare it themselves.
  while (seen <= value && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen = ReadNumber(path);
  }
  return seen;
}

long ReadCounter(const std::string &bundle) { return ReadNumber(bundle + "/rootfs/count"); }

long WaitCounterAbove(const std::string &bundle, long value, double timeout_s) {
  return WaitNumberAbove(bundle + "/rootfs/count", value, timeout_s);
}

}  // namespace tavik::testing
