// Child processes of the runtime backends: runc started by name from PATH,
// waited for, with its output either captured or shared with the agent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/shim/runtime/runtime.h"

namespace tavik::runtime {

// How a child ended: `code` is its exit status, -1 when a signal ended it
// (`signal` then names it), 255 when waiting for it failed otherwise.
// `timed_out` and `stopped` say that the agent killed it at the limits'
// deadline or on their stop descriptor.
struct ChildExit {
  int code = 0;
  int signal = 0;
  bool timed_out = false;
  bool stopped = false;
  // The wait error's text: "exit status N", "signal: <description>".
  Error wait_error;
};

// Runs `name`, found in the directories of PATH, with `args` (program name
// not included) and exactly `env`, in the caller's process group and working
// directory, and waits for it within `limits`. With `captured`, standard
// input is the null device and standard output and error are collected,
// interleaved as written, into *captured; without it the child shares the
// caller's three streams. Fails only when the child could not be started.
Result<ChildExit> RunChild(std::string_view name, const std::vector<std::string> &args,
                           const std::vector<std::string> &env, std::string *captured, const CallLimits &limits = {});

}  // namespace tavik::runtime
