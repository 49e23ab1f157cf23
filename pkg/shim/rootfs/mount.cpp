/*
 * Turns containerd mount records into mount(2) calls on one directory and takes them down again.
 * MountAt splits a record's options into flag words, looked up in kMountFlags, and a comma-joined
 * data string. ReadOnlyMounts rewrites records so that mounting them gives a read-only view.
 * WithTempMounts makes a directory under TempMountBase, applies each record in list order, runs
 * the caller's step there, then calls UnmountAll and removes the directory.
 */
#include "pkg/shim/rootfs/mount.h"

#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "pkg/osutil/osutil.h"
#include "pkg/osutil/scope_exit.h"

namespace tavik::rootfs {
namespace {

// When clear is set, the word removes `flag` from the flags gathered so far, as "rw" removes
// MS_RDONLY; otherwise the word adds it.
struct MountFlag {
  const char *name;
  bool clear;
  unsigned long flag;
};

// The option words that are mount flags rather than file system data, with
// the meaning containerd gives them.
constexpr MountFlag kMountFlags[] = {
    {"async", true, MS_SYNCHRONOUS},
    {"atime", true, MS_NOATIME},
    {"bind", false, MS_BIND},
    {"defaults", false, 0},
    {"dev", true, MS_NODEV},
    {"diratime", true, MS_NODIRATIME},
    {"dirsync", false, MS_DIRSYNC},
    {"exec", true, MS_NOEXEC},
    {"mand", false, MS_MANDLOCK},
    {"noatime", false, MS_NOATIME},
    {"nodev", false, MS_NODEV},
    {"nodiratime", false, MS_NODIRATIME},
    {"noexec", false, MS_NOEXEC},
    {"nomand", true, MS_MANDLOCK},
    {"norelatime", true, MS_RELATIME},
    {"nostrictatime", true, MS_STRICTATIME},
    {"nosuid", false, MS_NOSUID},
    {"rbind", false, MS_BIND | MS_REC},
    {"relatime", false, MS_RELATIME},
    {"remount", false, MS_REMOUNT},
    {"ro", false, MS_RDONLY},
    {"rw", true, MS_RDONLY},
    {"strictatime", false, MS_STRICTATIME},
    {"suid", true, MS_NOSUID},
    {"sync", false, MS_SYNCHRONOUS},
};

bool HasPrefix(const std::string &s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

// Records are joined by one space, so {"bind", "/snap/fs", {"rw", "rbind"}} prints as "[{bind
// /snap/fs [rw rbind]}]".
std::string MountsText(const std::vector<Mount> &mounts) {
  std::string out = "[";
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    if (i > 0) out += ' ';
    out += Sprintf("{%s %s %v}", mounts[i].type, mounts[i].source, mounts[i].options);
  }
  return out + "]";
}

std::vector<Mount> ReadOnlyMounts(const std::vector<Mount> &mounts) {
  std::vector<Mount> out;
  for (const Mount &m : mounts) {
    Mount ro{m.type, m.source, {}};
    // For an overlay the last upperdir= wins, and its path goes in front of every lowerdir= value:
    // "lowerdir=/l2:/l1" with "upperdir=/u" becomes "lowerdir=/u:/l2:/l1". Both prefixes are nine
    // characters long, hence substr(9).
    if (m.type == "overlay") {
      std::string upper;
      bool has_upper = false;
      for (const std::string &o : m.options) {
        if (HasPrefix(o, "upperdir=")) {
          upper = o.substr(9);
          has_upper = true;
        }
      }
      for (const std::string &o : m.options) {
        // Dropping workdir= and upperdir= leaves no writable layer; an overlay without upperdir
        // keeps its options and gets no "ro".
        if (HasPrefix(o, "workdir=") || HasPrefix(o, "upperdir=")) continue;
        if (has_upper && HasPrefix(o, "lowerdir=")) {
          ro.options.push_back("lowerdir=" + upper + ":" + o.substr(9));
        } else {
          ro.options.push_back(o);
        }
      }
    } else {
      for (const std::string &o : m.options) {
        if (o != "rw" && o != "ro") ro.options.push_back(o);
      }
      // "ro" goes last after every "rw"/"ro" is removed, so MountAt, where a later word overrides
      // an earlier one, ends with MS_RDONLY set.
      ro.options.push_back("ro");
    }
    out.push_back(std::move(ro));
  }
  return out;
}

Error MountAt(const Mount &mount, const std::string &target) {
  unsigned long flags = 0;
  std::string data;
  // The last word touching a flag decides it: {"ro", "rw"} leaves MS_RDONLY clear. Unknown words
  // become data, so {"index=off", "lowerdir=/a"} gives "index=off,lowerdir=/a".
  for (const std::string &o : mount.options) {
    const MountFlag *found = nullptr;
    for (const MountFlag &f : kMountFlags) {
      if (o == f.name) found = &f;
    }
    if (found == nullptr) {
      if (!data.empty()) data += ',';
      data += o;
    } else if (found->clear) {
      flags &= ~found->flag;
    } else {
      flags |= found->flag;
    }
  }
  // The first call is skipped only for a remount carrying no data.
  if ((flags & MS_REMOUNT) == 0 || !data.empty()) {
    if (::mount(mount.source.c_str(), target.c_str(), mount.type.c_str(), flags,
                data.empty() ? nullptr : data.c_str()) != 0) {
      return SysError("mount", target);
    }
  }
  // A bind mount ignores MS_RDONLY on the first call; only a remount makes it
  // read-only.
  if ((flags & (MS_BIND | MS_RDONLY)) == (MS_BIND | MS_RDONLY)) {
    // The remount names the mount by target alone, so source and type are empty.
    if (::mount("", target.c_str(), "", flags | MS_REMOUNT, nullptr) != 0) return SysError("remount", target);
  }
  return {};
}

// Each successful umount2 removes the top mount stacked at `target` and the loop tries again;
// EINVAL or ENOENT means nothing is left and ends it with success.
Error UnmountAll(const std::string &target) {
  int busy = 0;
  for (;;) {
    if (::umount2(target.c_str(), UMOUNT_NOFOLLOW) == 0) continue;
    if (errno == EINVAL || errno == ENOENT) return {};  // nothing mounted there any more
    // A reader that has just closed its files can keep the mount busy for a
    // moment.
    if (errno == EBUSY && ++busy < 50) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    return SysError("unmount", target);
  }
}

const std::string &TempMountBase() {
  // A function-local static runs this once, so later changes to the environment are not seen; an
  // empty variable counts as unset.
  static const std::string base = [] {
    for (const char *name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
      std::string value = osutil::Getenv(name);
      if (!value.empty()) return value;
    }
    return std::string("/tmp");
  }();
  return base;
}

Error WithTempMounts(const std::vector<Mount> &mounts, const std::function<Error(const std::string &root)> &inner) {
  std::string templ = osutil::JoinPath(TempMountBase(), "containerd-mountXXXXXX");
  // mkdtemp fills in the trailing XXXXXX inside the string's own buffer, so templ holds the real
  // path afterwards.
  if (::mkdtemp(templ.data()) == nullptr) return Errorf("failed to create temp dir: %w", SysError("mkdtemp", templ));
  const std::string dir = templ;
  // Backstop for a way out that skips the ordered clean-up below (an
  // exception from the inner step): the mount never outlives this call.
  osutil::ScopeExit guard([&dir] {
    (void)UnmountAll(dir);
    ::rmdir(dir.c_str());
  });

  Error result;
  for (const Mount &m : mounts) {
    // The first failing record stops the loop; those already mounted are still taken down by
    // UnmountAll below.
    if (Error err = MountAt(m, dir)) {
      result = Errorf("failed to mount %s: %w", dir, err);
      break;
    }
  }
  if (!result) {
    if (Error err = inner(dir)) result = Errorf("mount callback failed on %s: %w", dir, err);
  }
  // Disarmed so the ordered clean-up below does not run twice.
  guard.Release();
  if (Error err = UnmountAll(dir)) {
    Error unmount = Errorf("failed to unmount %s: %w", dir, err);
    // An unmount failure goes in front of an earlier error: "failed to unmount D: <unmount error>:
    // <earlier error>".
    result = result ? Errorf("%s: %w", unmount.message(), result) : unmount;
  }
  // A failed rmdir is only printed and leaves the result unchanged.
  if (::rmdir(dir.c_str()) != 0) std::fprintf(stderr, "failed to remove mount temp dir %s\n", dir.c_str());
  return result;
}

}  // namespace tavik::rootfs
