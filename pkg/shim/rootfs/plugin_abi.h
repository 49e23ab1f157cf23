// The C interface between the agent and the containerd plug-in
// (libtavik_rootfs_containerd.so). The plug-in carries gRPC, protobuf,
// libarchive and OpenSSL so that the agent, started for every runtime call,
// never pays for loading them. Only C types cross: texts in, texts out, each
// text handed out by the plug-in freed with tavik_rootfs_free.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Raised whenever a function below changes meaning.
#define TAVIK_ROOTFS_ABI_VERSION 4

// Receives every log line of the plug-in with the file and line that wrote it.
typedef void (*tavik_rootfs_log_fn)(const char *file, unsigned line, const char *message);

int tavik_rootfs_abi_version(void);

// Lines are dropped until a sink is set.
void tavik_rootfs_set_log(tavik_rootfs_log_fn sink);

// The phases of an export that a dump holds the container for, reported to
// the caller: TAVIK_ROOTFS_PHASE_READY once all that does not need the
// container held is done (the caller returns when it is held; non-zero
// aborts the export), TAVIK_ROOTFS_PHASE_WRITTEN once every byte of the
// changeset is written (the caller may let the container go).
#define TAVIK_ROOTFS_PHASE_READY 0
#define TAVIK_ROOTFS_PHASE_WRITTEN 1
typedef int (*tavik_rootfs_phase_fn)(void *ctx, int phase);

// Exports the changes of snapshot `id` in namespace `ns` of the containerd at
// `socket` into location/rootfs-diff.tar, within `deadline_ms` milliseconds
// from the call (0: no deadline), calling `phase` (when not null) with
// `phase_ctx`. Returns 0 and sets *digest, or returns -1 and sets *error.
int tavik_rootfs_checkpoint(const char *socket, const char *location, const char *id, const char *ns,
                            long long deadline_ms, tavik_rootfs_phase_fn phase, void *phase_ctx, char **digest,
                            char **error);

// Applies the changeset `tar_path` onto `target` once the whole file hashes
// to `digest` ("sha256:" and 64 hex digits); a mismatch changes nothing.
// Returns 0, or -1 and sets *error.
int tavik_rootfs_apply(const char *tar_path, const char *target, const char *digest, char **error);

// SHA-256 of the file at `path`: returns 0 and sets *digest ("sha256:...")
// and *size, or returns -1 and sets *error.
int tavik_rootfs_hash_file(const char *path, char **digest, long long *size, char **error);

void tavik_rootfs_free(char *text);

#ifdef __cplusplus
}
#endif
