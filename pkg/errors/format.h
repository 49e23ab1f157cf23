// Formatting with the verbs the system's messages use: %s (text), %d
// (decimal), %v (natural form: an error's message, a list as "[a b]"), %q (a
// double-quoted text with backslash escapes), %w (an error's message; Errorf
// also keeps the error as the cause), %x and %o (hexadecimal, octal) and %%.
// Flags "#", "0" and "-" and a width are honoured for numbers and texts.
//
// Arguments are converted by type, so there is no undefined behaviour on a
// mismatch: a missing argument prints "%!v(MISSING)", an extra one is ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tavik {

class Error;

namespace format_detail {

struct Arg {
  enum class Kind { kText, kSigned, kUnsigned, kBool, kFloat, kError, kList };
  Kind kind = Kind::kText;
  std::string_view text;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  const Error *error = nullptr;
  const std::vector<std::string> *list = nullptr;
};

Arg MakeArg(const Error &e);
inline Arg MakeArg(std::string_view s) {
  Arg a;
  a.text = s;
  return a;
}
inline Arg MakeArg(const std::string &s) { return MakeArg(std::string_view(s)); }
inline Arg MakeArg(const char *s) { return MakeArg(std::string_view(s ? s : "")); }
inline Arg MakeArg(bool b) {
  Arg a;
  a.kind = Arg::Kind::kBool;
  a.u = b;
  return a;
}
inline Arg MakeArg(const std::vector<std::string> &l) {
  Arg a;
  a.kind = Arg::Kind::kList;
  a.list = &l;
  return a;
}
template <class T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)Arg MakeArg(T v) {
  Arg a;
  if constexpr (std::is_signed_v<T>) {
    a.kind = Arg::Kind::kSigned;
    a.i = v;
  } else {
    a.kind = Arg::Kind::kUnsigned;
    a.u = v;
  }
  return a;
}
template <class T>
requires std::is_floating_point_v<T> Arg MakeArg(T v) {
  Arg a;
  a.kind = Arg::Kind::kFloat;
  a.f = static_cast<double>(v);
  return a;
}

// Formats `args` into `format`; when `wrapped` is given, it receives the
// first argument that a %w verb printed.
std::string Format(std::string_view format, const Arg *args, std::size_t count, const Error **wrapped);

}  // namespace format_detail

// Go-style quoting of a text: printable ASCII and valid UTF-8 stay, quotes and
// backslashes are escaped, control and invalid bytes become escapes.
std::string Quote(std::string_view text);

// A received text made safe to echo inside one line of an answer or a log.
// A text that is printable already (ASCII or valid UTF-8 without control
// characters) comes back unchanged, so ordinary values read as sent.
// Otherwise control characters (C0, DEL, C1), the Unicode line and
// paragraph separators and invalid bytes become backslash escapes, and
// backslashes are doubled so that an escape cannot be mistaken for text.
std::string EscapeControls(std::string_view text);

template <class... Args>
std::string Sprintf(std::string_view format, const Args &...args) {
  const format_detail::Arg list[] = {format_detail::MakeArg(args)..., format_detail::Arg{}};
  return format_detail::Format(format, list, sizeof...(Args), nullptr);
}

}  // namespace tavik
