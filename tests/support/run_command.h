// Runs a program for a test and collects what it did, under a time limit.
#pragma once

#include <string>
#include <vector>

namespace tavik::testing {

struct CommandResult {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status; 128 + signal when killed; -1 when it could not run
  bool timed_out = false;
};

struct CommandOptions {
  // Replaces the environment when set (`inherit_env` false), or is added to
  // the test's own environment (later entries win).
  std::vector<std::string> env;
  bool inherit_env = true;
  std::string cwd;
  std::string input;      // written to standard input, then closed
  double timeout_s = 60;  // the whole process group is killed after it
};

// argv[0] is looked up on PATH. The child gets its own process group, so a
// time-out takes down everything it started.
CommandResult RunCommand(const std::vector<std::string> &argv, const CommandOptions &options = {});

}  // namespace tavik::testing
