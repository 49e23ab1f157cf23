/*
 * Assembles the --version text from the build constants and a compiler string chosen by the
 * preprocessor.
 */
#include "pkg/version/version.h"

namespace tavik::version {

std::string Block(std::string_view program) {
#if defined(__clang__)
  constexpr char kCompiler[] = "clang " __clang_version__;
#else
  constexpr char kCompiler[] = "g++ " __VERSION__;
#endif
  std::string out(program);
  // For the agent, this produces text that starts "tavik-agent 0.1.0\nCommit: ".
  out.append(" ").append(kVersion).append("\nCommit: ").append(kCommit);
  out.append("\nBuild Date: ").append(kBuildDate).append("\nCompiler: ").append(kCompiler).append("\n");
  return out;
}

}  // namespace tavik::version
