// What a program says about itself on --version: the release, the source
// revision it was built from and when that revision was first built. Plain
// constant data, so even the agent's static front can link it at no cost.
#pragma once

#include <string>
#include <string_view>

namespace tavik::version {

extern const char kVersion[];    // the release, "0.1.0"
extern const char kCommit[];     // the short source revision, or "unknown"
extern const char kBuildDate[];  // UTC, "2006-01-02T15:04:05Z"

// The version block of `program`: its name and release, then "Commit: ",
// "Build Date: " and "Compiler: " lines, each ending in a line feed.
std::string Block(std::string_view program);

}  // namespace tavik::version
