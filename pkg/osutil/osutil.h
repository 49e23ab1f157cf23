// Small operating-system helpers shared by both programs: lexical paths,
// PATH lookup, whole-file reads and writes, directories, the environment.
// Failures read like the system's: "open /x: no such file or directory".
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace tavik::osutil {

// The shortest equivalent path by purely textual rules: repeated "/" become
// one, "." elements go, ".." removes the element before it (and is dropped
// directly under "/"), no trailing "/". The empty path cleans to ".".
std::string CleanPath(std::string_view path);

// `a` and `b` joined with "/" and cleaned; an empty part is left out.
std::string JoinPath(std::string_view a, std::string_view b);

// The last element of a path after trailing slashes are dropped: "/" for
// "/", "." for "".
std::string BaseName(std::string_view path);

// Finds an executable regular file named `name` in the directories of PATH
// (a name with a "/" is checked as it is). Fails with
// exec: "<name>": executable file not found in $PATH.
Result<std::string> LookPath(std::string_view name);

// As LookPath, passing over this very program (the file of
// /proc/self/exe, by device and inode, whatever name or link leads to it):
// a program installed under the name it looks for, earlier on PATH, would
// otherwise find and start itself for ever.
Result<std::string> LookPathSkippingSelf(std::string_view name);

// Creates `path` and every missing parent with `mode`; an existing directory
// is accepted.
Error MkdirAll(const std::string &path, mode_t mode);

Result<std::string> ReadFile(const std::string &path);

// The target of the symbolic link at `path`, whatever its length.
Result<std::string> ReadLink(const std::string &path);

// Writes `data` whole: created with `mode` when missing, truncated otherwise.
Error WriteFile(const std::string &path, std::string_view data, mode_t mode);

// Writes the whole of `data` to `fd`, going on after a short or interrupted
// write. Fails with "write <shown>: <reason>".
Error WriteAll(int fd, std::string_view data, std::string_view shown);

// Removes `name` below the directory `dirfd` and, for a directory,
// everything in it, never following a symbolic link, so nothing outside the
// tree is touched. A missing name is not an error. After a failure the rest
// of the tree is still removed as far as it can be; the first failure is
// returned, its path shown as below `shown` (the path of `name`).
Error RemoveAllAt(int dirfd, const std::string &name, const std::string &shown);

// The process's environment, in order.
std::vector<std::string> Environ();

// `env` without the entries of variable `name` ("NAME=..."); entries of
// other variables that merely start with the name are kept.
std::vector<std::string> WithoutVariable(const std::vector<std::string> &env, std::string_view name);
// The value of `name` in a NAME=value list, as a child started with it would
// see it: the last entry wins. Empty when unset.
std::string LookupIn(const std::vector<std::string> &env, std::string_view name);

// The value of an environment variable, empty when unset.
std::string Getenv(const char *name);

// The time now in UTC, formatted by strftime(3) `format`.
std::string UtcNow(const char *format);

}  // namespace tavik::osutil
