// The C entry points of libtavik_rootfs_containerd.so. Nothing but C types
// and plain texts leaves this file; every C++ exception stops here.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "pkg/shim/rootfs/apply.h"
#include "pkg/shim/rootfs/digest.h"
#include "pkg/shim/rootfs/export.h"
#include "pkg/shim/rootfs/log.h"
#include "pkg/shim/rootfs/plugin_abi.h"

namespace {

// The buffer comes from malloc with the terminator included, so tavik_rootfs_free (std::free)
// releases it. The result is null when allocation fails.
char *Copy(const std::string &text) {
  char *out = static_cast<char *>(std::malloc(text.size() + 1));
  if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// A null C string is read as empty.
const char *Str(const char *s) { return s ? s : ""; }

template <class Fn>
int Guard(char **error, Fn &&fn) {
  try {
    return fn();
  } catch (const std::exception &e) {
    if (error) *error = Copy(std::string("rootfs plug-in: ") + e.what());
  } catch (...) {
    if (error) *error = Copy("rootfs plug-in: unknown exception");
  }
  return -1;
}

}  // namespace

extern "C" {

// Returns the number this plug-in was built with, for the loader to compare with its own header.
__attribute__((visibility("default"))) int tavik_rootfs_abi_version(void) { return TAVIK_ROOTFS_ABI_VERSION; }

__attribute__((visibility("default"))) void tavik_rootfs_set_log(tavik_rootfs_log_fn sink) {
  tavik::rootfs::SetLogSink(sink);
}

__attribute__((visibility("default"))) int tavik_rootfs_checkpoint(const char *socket, const char *location,
                                                                   const char *id, const char *ns,
                                                                   long long deadline_ms, tavik_rootfs_phase_fn phase,
                                                                   void *phase_ctx, char **digest, char **error) {
  return Guard(error, [&]() -> int {
    tavik::rootfs::ExportHooks hooks;
    // Without a phase callback, the hooks stay empty.
    if (phase != nullptr) {
      // The hooks capture phase and phase_ctx by reference, so they hold only while this call
      // runs. A non-zero answer to READY becomes an error that ends the export.
      hooks.ready = [&]() -> tavik::Error {
        if (phase(phase_ctx, TAVIK_ROOTFS_PHASE_READY) != 0) {
          return tavik::NewError("rootfs export given up: the container was never held for it");
        }
        return {};
      };
      // The caller's answer to WRITTEN is ignored.
      hooks.written = [&] { (void)phase(phase_ctx, TAVIK_ROOTFS_PHASE_WRITTEN); };
    }
    auto result = tavik::rootfs::ExportRootfsDiff(Str(socket), Str(location), Str(id), Str(ns),
                                                  tavik::rootfs::Deadline::FromMillisecondsLeft(deadline_ms), hooks);
    if (!result.ok()) {
      if (error) *error = Copy(result.error().message());
      return -1;
    }
    // Outputs are written only on success, and only where the caller passed a place for them.
    if (digest) *digest = Copy(*result);
    return 0;
  });
}

__attribute__((visibility("default"))) int tavik_rootfs_apply(const char *tar_path, const char *target,
                                                              const char *digest, char **error) {
  return Guard(error, [&]() -> int {
    if (tavik::Error err = tavik::rootfs::ApplyVerifiedTarDiff(Str(tar_path), Str(target), Str(digest))) {
      if (error) *error = Copy(err.message());
      return -1;
    }
    return 0;
  });
}

__attribute__((visibility("default"))) int tavik_rootfs_hash_file(const char *path, char **digest, long long *size,
                                                                  char **error) {
  return Guard(error, [&]() -> int {
    std::int64_t bytes = 0;
    auto result = tavik::rootfs::DigestFile(Str(path), &bytes);
    if (!result.ok()) {
      if (error) *error = Copy(result.error().message());
      return -1;
    }
    if (digest) *digest = Copy(*result);
    if (size) *size = bytes;
    return 0;
  });
}

// Frees a text from Copy; std::free ignores null.
__attribute__((visibility("default"))) void tavik_rootfs_free(char *text) { std::free(text); }

}  // extern "C"
