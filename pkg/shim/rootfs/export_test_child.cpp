// One export in a process of its own, for the tests that kill an exporting
// agent: on the first log line that begins with the given text it writes
// "stopped" to standard output and waits to be killed.
//   rootfs_export_test_child SOCKET LOCATION ID NAMESPACE STOP-AT DEADLINE-MS
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pkg/shim/rootfs/export.h"
#include "pkg/shim/rootfs/log.h"

namespace {

const char *g_stop_at = "";

void StopAt(const char *, unsigned, const char *message) {
  if (std::strncmp(message, g_stop_at, std::strlen(g_stop_at)) != 0) return;
  static const char kStopped[] = "stopped\n";
  if (::write(STDOUT_FILENO, kStopped, sizeof kStopped - 1) < 0) std::_Exit(2);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s SOCKET LOCATION ID NAMESPACE STOP-AT DEADLINE-MS\n", argv[0]);
    return 2;
  }
  g_stop_at = argv[5];
  tavik::rootfs::SetLogSink(StopAt);
  auto digest = tavik::rootfs::ExportRootfsDiff(argv[1], argv[2], argv[3], argv[4],
                                                tavik::rootfs::Deadline::FromMillisecondsLeft(std::atoll(argv[6])));
  if (!digest.ok()) {
    std::printf("error: %s\n", digest.error().message().c_str());
    return 1;
  }
  std::printf("digest: %s\n", digest->c_str());
  return 0;
}
