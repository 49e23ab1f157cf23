/*
 * A workload for checkpoint tests, run inside a container:
 * dirty-memory MIB [FILE] fills MIB MiB of memory (anonymous, or FILE mapped
 * shared, as a program sharing memory through /dev/shm does) with a pattern
 * drawn from a random seed and each word's place, writes /ready, and then
 * keeps running, checking every byte whenever /check-request appears. It
 * answers in /check-result ("ok <MiB> MiB, seed <seed>" or the first wrong
 * offset) and removes the request. A page restored at the wrong place,
 * zeroed or left out shows as a wrong offset; a program started afresh shows
 * as another seed. Static, so that the busybox image needs no C library.
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

static uint64_t pattern(uint64_t seed, uint64_t index) { return (index + 1) * 0x9E3779B97F4A7C15ull ^ seed; }

/* Written beside and renamed, so the test never reads half an answer. */
static void answer(const char *path, const char *text) {
  char tmp[256];
  snprintf(tmp, sizeof tmp, "%s.tmp", path);
  FILE *f = fopen(tmp, "w");
  if (f == NULL) return;
  fputs(text, f);
  if (fclose(f) == 0) rename(tmp, path);
}

int main(int argc, char **argv) {
  long mib = argc > 1 ? atol(argv[1]) : 0;
  if (mib <= 0) {
    fprintf(stderr, "usage: dirty-memory MIB [FILE]\n");
    return 2;
  }
  uint64_t seed = 0;
  int random = open("/dev/urandom", O_RDONLY);
  if (random < 0 || read(random, &seed, sizeof seed) != (ssize_t)sizeof seed) {
    perror("/dev/urandom");
    return 1;
  }
  close(random);
  size_t words = (size_t)mib * 1024 * 1024 / sizeof(uint64_t);
  int fd = -1;
  int flags = MAP_PRIVATE | MAP_ANONYMOUS;
  if (argc > 2) {
    fd = open(argv[2], O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, (off_t)(words * sizeof(uint64_t))) != 0) {
      perror(argv[2]);
      return 1;
    }
    flags = MAP_SHARED;
  }
  uint64_t *memory = mmap(NULL, words * sizeof(uint64_t), PROT_READ | PROT_WRITE, flags, fd, 0);
  if (memory == MAP_FAILED) {
    perror("mmap");
    return 1;
  }
  for (size_t i = 0; i < words; i++) memory[i] = pattern(seed, i);
  answer("/ready", "ready\n");

  for (;;) {
    if (access("/check-request", F_OK) == 0) {
      char text[128];
      size_t i = 0;
      while (i < words && memory[i] == pattern(seed, i)) i++;
      if (i == words) {
        snprintf(text, sizeof text, "ok %ld MiB, seed %016llx\n", mib, (unsigned long long)seed);
      } else {
        snprintf(text, sizeof text, "wrong at byte %zu of %ld MiB\n", i * sizeof(uint64_t), mib);
      }
      unlink("/check-request");
      answer("/check-result", text);
    }
    usleep(20 * 1000);
  }
}
