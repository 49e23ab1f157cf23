// The process-wide logger shared by both programs.
//
// Each entry is "<tag>YYYY/MM/DD HH:MM:SS <file>:<line>: <message>\n", built
// in memory and handed to the writer in one write(2), so processes appending
// to one file never interleave within a line. Thread-safe: entries of one
// logger are serialised, and the lazy set-up yields a single logger. InitLog
// replaces the logger and is meant for single-threaded start-up.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "pkg/errors/format.h"

namespace tavik::glog {

// A format text, checked against its arguments when the program is built,
// that remembers the statement that logged it.
template <class... Args>
struct FormatAt {
  template <class S>
  requires std::is_convertible_v<const S &, std::string_view>
  consteval FormatAt(const S &text, std::source_location where = std::source_location::current())  // NOLINT: implicit
      : format(text), where(where) {}
  FormatString<Args...> format;
  std::source_location where;
};

template <class... Args>
using FormatAtFor = FormatAt<std::type_identity_t<Args>...>;

// Sets up a new process-wide logger with `tag`. An absolute `file` is opened
// for appending (created 0600); when that fails "open <file> failed: <err>" is
// printed on standard output and the previous logger stays. An empty or
// relative `file` means standard output.
void InitLog(std::string_view tag, std::string_view file);

// Writes one entry; the first call without a logger sets up "[tavik] " on
// standard output.
void Write(const std::source_location &where, std::string_view message);

// Writes one entry attributed to `file`:`line`, for lines that come from code
// loaded at run time (the containerd plug-in) rather than from a statement
// of this program.
void WriteAt(std::string_view file, unsigned line, std::string_view message);

// Writes one entry and ends the process at once with exit status 1.
[[noreturn]] void WriteFatal(const std::source_location &where, std::string_view message);

template <class... Args>
void Infof(FormatAtFor<Args...> format, const Args &...args) {
  Write(format.where, Sprintf<Args...>(format.format, args...));
}

template <class... Args>
[[noreturn]] void Fatalf(FormatAtFor<Args...> format, const Args &...args) {
  WriteFatal(format.where, Sprintf<Args...>(format.format, args...));
}

}  // namespace tavik::glog
