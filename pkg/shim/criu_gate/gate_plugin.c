/* A CRIU plug-in that lets the checkpointing agent act while the dumped
 * processes are stopped, and keeps them stopped until it is done.
 *
 * CRIU stops the container's processes itself (it freezes the cgroup, seizes
 * every task with ptrace and then thaws the cgroup while the tasks stay
 * stopped), dumps them, and lets them run again only after it has called
 * every plug-in's exit hook. This plug-in reports two moments to the agent
 * over the Unix socket named by TAVIK_CRIU_GATE:
 *   "stopped\n"    every task is seized (the device checkpoint hook, which
 *                  CRIU calls for each task once all are collected);
 *   "dumped N\n"   the dump ended with CRIU's result N (the exit hook, still
 *                  before the tasks run again);
 * and after "dumped" waits for one byte (or the end of the connection) from
 * the agent before it returns. Without the variable, or when the agent cannot
 * be reached, it does nothing and the dump goes on as without it: the agent
 * then misses the reports and fails the checkpoint itself.
 *
 * The descriptor is CRIU's ABI of plug-in version 0.2. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

enum { kStageDump = 0, kHookCheckpointDevices = 11, kHookMax = 13 };

typedef struct {
  const char *name;
  int (*init)(int stage);
  void (*exit)(int stage, int ret);
  unsigned int version;
  unsigned int max_hooks;
  void *hooks[kHookMax];
} gate_plugin_desc_t;

static int gate_fd = -1;
static int stage_seen = -1;

static int write_all(int fd, const char *text) {
  size_t n = strlen(text);
  while (n > 0) {
    ssize_t w = send(fd, text, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    text += w;
    n -= (size_t)w;
  }
  return 0;
}

static void gate_connect(void) {
  const char *path = getenv("TAVIK_CRIU_GATE");
  if (gate_fd >= 0 || path == NULL || *path == '\0') return;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof addr.sun_path) return;
  strcpy(addr.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
    close(fd);
    return;
  }
  gate_fd = fd;
}

static int gate_init(int stage) {
  stage_seen = stage;
  return 0;
}

static int gate_checkpoint_devices(int pid) {
  static int reported;
  (void)pid;
  if (stage_seen == kStageDump && !reported) {
    reported = 1;
    gate_connect();
    if (gate_fd >= 0 && write_all(gate_fd, "stopped\n") != 0) {
      close(gate_fd);
      gate_fd = -1;
    }
  }
  return -ENOTSUP; /* not a device of ours: the next plug-in may look */
}

static void gate_exit(int stage, int ret) {
  if (stage != kStageDump) return;
  gate_connect();
  if (gate_fd < 0) return;
  char line[32];
  snprintf(line, sizeof line, "dumped %d\n", ret);
  if (write_all(gate_fd, line) == 0) {
    char go;
    while (read(gate_fd, &go, 1) < 0 && errno == EINTR) {
    }
  }
  close(gate_fd);
  gate_fd = -1;
}

__attribute__((visibility("default"))) gate_plugin_desc_t CR_PLUGIN_DESC = {
    .name = "tavik-gate",
    .init = gate_init,
    .exit = gate_exit,
    .version = (0 << 16) + (2 << 8) + 0,
    .max_hooks = kHookMax,
    .hooks = {[kHookCheckpointDevices] = (void *)gate_checkpoint_devices},
};
