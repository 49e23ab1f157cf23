// Child processes of the runtime backends: runc started by name from PATH,
// waited for, with its output either captured or shared with the agent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace tavik::runtime {

// How a child ended: `code` is its exit status, -1 when a signal ended it
// (`signal` then names it), 255 when waiting for it failed otherwise.
struct ChildExit {
  int code = 0;
  int signal = 0;
};

// Runs `name`, found in the directories of PATH, with `args` (program name
// not included) and exactly `env`, in the caller's process group and working
// directory, and waits for it. With `captured`, standard input is the null
// device and standard output and error are collected, interleaved as
// written, into *captured; without it the child shares the caller's three
// streams. Fails only when the child could not be started.
Result<ChildExit> RunChild(std::string_view name, const std::vector<std::string> &args,
                           const std::vector<std::string> &env, std::string *captured);

// `env` with one entry per name: where a name occurs more than once the last
// entry wins and takes the place of the last occurrence, so entries appended
// after the inherited environment override it.
std::vector<std::string> DedupEnv(const std::vector<std::string> &env);

}  // namespace tavik::runtime
