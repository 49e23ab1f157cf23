/* A server stand-in for the benchmarks: it dirties N MiB of memory (and
 * optionally writes M MiB into its root file system), then ticks every
 * millisecond and appends to /tmp/ticks.log every gap between two ticks that
 * is longer than 5 ms, in microseconds. A gap is only seen once the program
 * runs again, so the log tells the downtime an application saw.
 *
 * Commands come through the file /tmp/ask, read once per tick:
 *   "mark"  appends "mark": every gap above it happened before the ask;
 *   "check" reads back all of its memory (which brings in pages a lazy
 *           restore has not delivered yet) and appends "checked ok" or
 *           "checked bad".
 * "ready" is appended once the memory is built.
 *
 * Usage: ticker [MEMORY_MIB [ROOTFS_MIB]]. Static, so it runs in a busybox
 * image. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#define LOG "/tmp/ticks.log"
#define ASK "/tmp/ask"
#define GAP_US 5000

static uint64_t *memory;
static size_t words;

static uint64_t pattern(size_t i) { return (i + 1) * 0x9E3779B97F4A7C15ull; }

static void append(const char *line) {
  int fd = open(LOG, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t n = strlen(line);
  if (write(fd, line, n) != (ssize_t)n) {
    /* Nothing to do: the reader waits for the line and reports its absence. */
  }
  close(fd);
}

static int64_t now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static int memory_intact(void) {
  for (size_t i = 0; i < words; ++i)
    if (memory[i] != pattern(i)) return 0;
  return 1;
}

static int write_rootfs_data(long mib) {
  static uint64_t chunk[1 << 17]; /* 1 MiB */
  int fd = open("/data.bin", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  for (long m = 0; m < mib; ++m) {
    for (size_t i = 0; i < sizeof chunk / sizeof chunk[0]; ++i) chunk[i] = pattern(m * 131072 + i);
    if (write(fd, chunk, sizeof chunk) != (ssize_t)sizeof chunk) return -1;
  }
  return close(fd);
}

static void answer(void) {
  char buf[32] = {0};
  int fd = open(ASK, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  unlink(ASK);
  if (n > 0 && strncmp(buf, "check", 5) == 0) {
    append(memory_intact() ? "checked ok\n" : "checked bad\n");
  } else {
    append("mark\n");
  }
}

int main(int argc, char **argv) {
  long mib = argc > 1 ? atol(argv[1]) : 16, rootfs_mib = argc > 2 ? atol(argv[2]) : 0;
  words = (size_t)mib * 131072;
  if (words > 0) {
    memory = mmap(NULL, words * 8, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return 1;
    for (size_t i = 0; i < words; ++i) memory[i] = pattern(i);
  }
  if (rootfs_mib > 0 && write_rootfs_data(rootfs_mib) != 0) return 1;
  append("ready\n");
  int64_t last = now_us();
  for (;;) {
    struct timespec tick = {0, 1000000};
    nanosleep(&tick, NULL);
    int64_t now = now_us();
    if (now - last > GAP_US) {
      char line[32];
      snprintf(line, sizeof line, "%lld\n", (long long)(now - last));
      append(line);
    }
    last = now;
    if (access(ASK, F_OK) == 0) {
      answer();
      last = now_us(); /* the answer's own time is not downtime */
    }
  }
}
