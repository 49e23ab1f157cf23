/* A program for restore tests: fills MIB MiB of anonymous memory with a
 * pattern that differs in every 8-byte word (so a page that comes back
 * empty, or at another address, shows), writes /ready, and then waits. Each
 * time /check appears it reads all of its memory back, removes /check and
 * writes /checked: "ok N" (N = the checks so far), or "bad OFFSET N" with
 * the first word that differs. Every word is checked, so every page of a
 * lazy restore is faulted in.
 * Usage: memory_pattern MIB. Static, so it runs in a busybox image. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

static uint64_t pattern(size_t i) { return (i + 1) * 0x9E3779B97F4A7C15ull; }

/* Written under another name and renamed, so a reader never sees half. */
static void put(const char *path, const char *text) {
  char tmp[64];
  snprintf(tmp, sizeof tmp, "%s.tmp", path);
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t n = strlen(text);
  int ok = write(fd, text, n) == (ssize_t)n;
  close(fd);
  if (ok) rename(tmp, path);
}

int main(int argc, char **argv) {
  size_t words = (size_t)(argc > 1 ? atol(argv[1]) : 16) * 131072;
  uint64_t *memory = mmap(NULL, words * 8, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return 1;
  for (size_t i = 0; i < words; ++i) memory[i] = pattern(i);
  put("/ready", "ready\n");
  for (long checks = 1;;) {
    struct timespec tick = {0, 10 * 1000 * 1000};
    nanosleep(&tick, NULL);
    if (access("/check", F_OK) != 0) continue;
    size_t bad = words;
    for (size_t i = 0; i < words && bad == words; ++i)
      if (memory[i] != pattern(i)) bad = i;
    unlink("/check");
    char line[64];
    if (bad == words)
      snprintf(line, sizeof line, "ok %ld\n", checks++);
    else
      snprintf(line, sizeof line, "bad %zu %ld\n", bad * 8, checks++);
    put("/checked", line);
  }
}
