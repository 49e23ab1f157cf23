// The containerd backend as the agent sees it: a thin front of the plug-in
// that carries the real work, so that the agent itself links none of gRPC,
// protobuf, libarchive or OpenSSL and loads them only when a checkpoint or a
// restore needs them.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "pkg/glog/glog.h"
#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "pkg/shim/rootfs/plugin_abi.h"
#include "pkg/shim/rootfs/rootfs.h"

namespace tavik::rootfs {
namespace {

constexpr char kPluginName[] = "libtavik_rootfs_containerd.so";

struct Plugin {
  int (*abi_version)();
  void (*set_log)(tavik_rootfs_log_fn);
  int (*checkpoint)(const char *, const char *, const char *, const char *, long long, tavik_rootfs_phase_fn, void *,
                    char **, char **);
  int (*apply)(const char *, const char *, const char *, char **);
  int (*hash_file)(const char *, char **, long long *, char **);
  void (*free)(char *);
};

void ForwardLog(const char *file, unsigned line, const char *message) {
  glog::WriteAt(file ? file : "", line, message ? message : "");
}

// Where the plug-in may be: beside the running program, then in
// ../lib/tavik/ as installed. Only these paths: nothing in the environment
// can choose the code that is loaded.
std::vector<std::string> Candidates() {
  char exe[PATH_MAX];
  std::vector<std::string> out;
  if (::realpath("/proc/self/exe", exe) == nullptr) return out;
  std::string dir = osutil::JoinPath(exe, "..");
  out.push_back(osutil::JoinPath(dir, kPluginName));
  out.push_back(osutil::JoinPath(dir, std::string("../lib/tavik/") + kPluginName));
  return out;
}

template <class T>
Error Symbol(void *handle, const std::string &path, const char *name, T *out) {
  ::dlerror();
  void *sym = ::dlsym(handle, name);
  if (sym == nullptr) {
    const char *text = ::dlerror();
    return Errorf("load rootfs plug-in %s: %s", path, text ? text : std::string("no symbol ") + name);
  }
  *out = reinterpret_cast<T>(sym);
  return {};
}

Error Load(Plugin *plugin) {
  std::vector<std::string> candidates = Candidates();
  if (candidates.empty()) return Errorf("load rootfs plug-in: %v", SysError("realpath", "/proc/self/exe"));
  std::string path = candidates.front();
  for (const std::string &c : candidates) {
    if (::access(c.c_str(), F_OK) == 0) {
      path = c;
      break;
    }
  }
  // Never unloaded: the plug-in's threads and gRPC state live until exit.
  void *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char *text = ::dlerror();
    return Errorf("load rootfs plug-in %s: %s", path, text ? text : "unknown error");
  }
  if (Error err = Symbol(handle, path, "tavik_rootfs_abi_version", &plugin->abi_version)) return err;
  if (Error err = Symbol(handle, path, "tavik_rootfs_set_log", &plugin->set_log)) return err;
  if (Error err = Symbol(handle, path, "tavik_rootfs_checkpoint", &plugin->checkpoint)) return err;
  if (Error err = Symbol(handle, path, "tavik_rootfs_apply", &plugin->apply)) return err;
  if (Error err = Symbol(handle, path, "tavik_rootfs_hash_file", &plugin->hash_file)) return err;
  if (Error err = Symbol(handle, path, "tavik_rootfs_free", &plugin->free)) return err;
  if (plugin->abi_version() != TAVIK_ROOTFS_ABI_VERSION) {
    return Errorf("load rootfs plug-in %s: interface version %d, want %d", path, plugin->abi_version(),
                  TAVIK_ROOTFS_ABI_VERSION);
  }
  plugin->set_log(ForwardLog);
  return {};
}

Result<const Plugin *> GetPlugin() {
  struct Loaded {
    Plugin plugin{};
    Error err;
  };
  static const Loaded loaded = [] {
    Loaded l;
    l.err = Load(&l.plugin);
    return l;
  }();
  if (loaded.err) return loaded.err;
  return &loaded.plugin;
}

// The deadline as the plug-in takes it: milliseconds left, 0 for none. One
// that has passed already is 1 ms, never "none".
long long MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  if (deadline == kNoDeadline) return 0;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left < 1 ? 1 : left;
}

// Takes a text handed out by the plug-in and frees it there.
std::string Take(const Plugin *plugin, char *text) {
  std::string out = text ? text : "";
  if (text) plugin->free(text);
  return out;
}

// The digest written beside the changeset at checkpoint time. A trailing
// line feed (from a digest written by hand) is not part of it.
Result<std::string> ReadDigest(const std::string &path) {
  auto text = osutil::ReadFile(path);
  if (!text.ok()) {
    if (ErrnoOf(text.error()) == ENOENT) {
      return Errorf("%s is missing: the rootfs changes cannot be verified, nothing applied", path);
    }
    return Errorf("read rootfs digest: %v", text.error());
  }
  std::string digest = *text;
  while (!digest.empty() && (digest.back() == '\n' || digest.back() == '\r')) digest.pop_back();
  return digest;
}

// The plug-in's phase calls, to the caller's hooks.
int Phase(void *ctx, int phase) {
  const auto *phases = static_cast<const ExportPhases *>(ctx);
  if (phase == TAVIK_ROOTFS_PHASE_READY && phases->ready) {
    if (Error err = phases->ready()) {
      glog::Infof("rootfs export: %v", err);
      return -1;
    }
  } else if (phase == TAVIK_ROOTFS_PHASE_WRITTEN && phases->written) {
    phases->written();
  }
  return 0;
}

class ContainerdRootfs : public RootfsSnapshot {
 public:
  explicit ContainerdRootfs(std::string socket) : socket_(std::move(socket)) {}

  Result<std::string> Checkpoint(const std::string &location, const std::string &id, const std::string &ns,
                                 std::chrono::steady_clock::time_point deadline, const ExportPhases &phases) override {
    auto plugin = GetPlugin();
    if (!plugin.ok()) return plugin.error();
    char *digest = nullptr;
    char *error = nullptr;
    const bool phased = phases.ready || phases.written;
    int rc =
        (*plugin)->checkpoint(socket_.c_str(), location.c_str(), id.c_str(), ns.c_str(), MillisecondsLeft(deadline),
                              phased ? Phase : nullptr, const_cast<ExportPhases *>(&phases), &digest, &error);
    std::string digest_text = Take(*plugin, digest);
    std::string error_text = Take(*plugin, error);
    if (rc != 0) return NewError(error_text.empty() ? "rootfs export failed" : error_text);
    return digest_text;
  }

  // The changeset is applied only when its bytes are the ones the checkpoint
  // recorded: a tar cut short, emptied or with entries added would otherwise
  // be applied as far as it goes, and root would write whatever it holds.
  Error Restore(const std::string &image_path, const std::string &target, const std::string & /*ns*/) override {
    const layout::Location location(image_path);
    auto digest = ReadDigest(location.RootfsDigest());
    if (!digest.ok()) return digest.error();
    auto plugin = GetPlugin();
    if (!plugin.ok()) return plugin.error();
    std::string tar_path = location.RootfsDiff();
    char *error = nullptr;
    int rc = (*plugin)->apply(tar_path.c_str(), target.c_str(), digest->c_str(), &error);
    std::string error_text = Take(*plugin, error);
    if (rc != 0) return NewError(error_text.empty() ? "rootfs apply failed" : error_text);
    return {};
  }

 private:
  std::string socket_;
};

}  // namespace

std::unique_ptr<RootfsSnapshot> NewContainerdRootfs(const std::string &socket) {
  return std::make_unique<ContainerdRootfs>(socket);
}

Result<FileDigest> HashFile(const std::string &path) {
  auto plugin = GetPlugin();
  if (!plugin.ok()) return plugin.error();
  char *digest = nullptr;
  char *error = nullptr;
  long long size = 0;
  int rc = (*plugin)->hash_file(path.c_str(), &digest, &size, &error);
  std::string digest_text = Take(*plugin, digest);
  std::string error_text = Take(*plugin, error);
  if (rc != 0) return NewError(error_text.empty() ? "hash " + path + " failed" : error_text);
  return FileDigest{static_cast<std::int64_t>(size), digest_text};
}

Error Preload() {
  auto plugin = GetPlugin();
  return plugin.ok() ? Error{} : plugin.error();
}

}  // namespace tavik::rootfs
