// tavikctl: the operator's command line. A table of subcommands, each in a
// file of its own; the work is done by the libraries.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cmd/tavikctl/commands.h"
#include "pkg/travel/interrupt.h"
#include "pkg/version/version.h"

namespace tavik::ctl {

// The table is a function-local static built on the first call. Its order is the order the usage
// lists and the order main searches, and only the first entry with a matching name can run.
const std::vector<Command> &Commands() {
  static const std::vector<Command> commands = {
      {"checkpoint", "[--timeout S] [--namespace NS] [--json] [--socket PATH] ID LOCATION",
       "checkpoint container ID into LOCATION through the daemon", RunCheckpoint},
      {"jobs", "[--json] [--socket PATH]", "the checkpoint jobs running now, with their elapsed time", RunJobs},
      {"list", "[--json] [--work-dir DIR]", "the checkpoints under the work directory, from their manifests", RunList},
      {"inspect", "[--work-dir DIR] LOCATION", "what a checkpoint's manifest says, as JSON", RunInspect},
      {"rm", "[--work-dir DIR] [--socket PATH] LOCATION", "remove a checkpoint (or what a failed one left)", RunRm},
      {"restore",
       "[--address SOCKET] [--namespace NS] [--image IMAGE] [--work-dir DIR] [--plain-http] [--pull]\n"
       "                  [--runc-binary PATH] [--containerd-root DIR] REF|LOCATION NAME [-- ARGS...]",
       "create and start container NAME from a checkpoint location or image, with the image and namespace it "
       "recorded",
       RunRestore},
      {"export", "[--compression zstd|gzip|none] LOCATION FILE|-",
       "write a checkpoint location as one archive (manifest first)", RunExport},
      {"import", "FILE|- LOCATION", "unpack an archive into a new location, every file checked on the way", RunImport},
      {"image", "[--address SOCKET] [--namespace NS] LOCATION REF",
       "make an OCI image of a checkpoint in containerd's content store", RunImage},
  };
  return commands;
}

namespace {

// Each command gets one line, padded to ten characters, with its help text.
void PrintUsage(std::FILE *to) {
  std::fprintf(to, "usage: tavikctl COMMAND [ARGS]\n\ncommands:\n");
  for (const Command &c : Commands()) std::fprintf(to, "  %-10s %s\n", c.name, c.help);
  std::fprintf(to, "\n'tavikctl COMMAND --help' shows a command's arguments; 'tavikctl --version' the version.\n");
}

}  // namespace
}  // namespace tavik::ctl

int main(int argc, char **argv) {
  using namespace tavik::ctl;
  // With no arguments the usage goes to standard error with status 2. An explicit "--help" or
  // "help" prints it on standard output with status 0.
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "help") == 0) {
    PrintUsage(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  if (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "version") == 0) {
    std::fputs(tavik::version::Block("tavikctl").c_str(), stdout);
    return 0;
  }
  // This is reached only when a subcommand may run; the help and version paths return before it.
  tavik::travel::CatchInterrupts();
  for (const Command &c : Commands()) {
    // The name must match exactly; there are no abbreviations.
    if (c.name != std::string(argv[1])) continue;
    std::vector<std::string> args(argv + 2, argv + argc);
    // Only the first argument is checked. A later "--help" goes to the subcommand's flag reader,
    // which rejects it as an unknown flag.
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
      // Asked-for help goes to standard output with status 0, unlike Usage, which writes to
      // standard error and returns 2.
      std::printf("usage: tavikctl %s %s\n%s\n", c.name, c.usage, c.help);
      return 0;
    }
    // The arguments passed on exclude both the program name and the command name.
    return c.run(args);
  }
  // An unknown command prints both this line and the full usage, and exits with 2.
  std::fprintf(stderr, "tavikctl: unknown command %s\n", argv[1]);
  PrintUsage(stderr);
  return 2;
}
