// Formatting with the verbs the system's messages use: %s (text), %d
// (decimal), %v (natural form: an error's message, a list as "[a b]"), %q (a
// double-quoted text with backslash escapes), %w (an error's message; Errorf
// also keeps the error as the cause), %x and %o (hexadecimal, octal) and %%.
// Flags "#", "0" and "-" and a width are honoured for numbers and texts.
//
// Format texts are checked when the program is built: each placeholder must
// have an argument of a type its verb can print, and each argument a
// placeholder (FormatString below), so a mismatch is a build error. At run
// time arguments are converted by type, never read blindly.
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
// first argument that a %w verb printed. The text is not checked here: a
// missing argument prints "%!v(MISSING)", an extra one is ignored.
std::string Format(std::string_view format, const Arg *args, std::size_t count, const Error **wrapped);

// Errorf's work: the formatted text, with the first error printed by %w as
// the cause.
Error ErrorFromFormat(std::string_view format, const Arg *args, std::size_t count);

// What a verb sees of an argument's type, mirroring the MakeArg overloads.
enum class ArgType { kText, kInteger, kBool, kFloat, kError, kList };

template <class T>
consteval ArgType TypeOf() {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, Error>) {
    return ArgType::kError;
  } else if constexpr (std::is_same_v<D, std::vector<std::string>>) {
    return ArgType::kList;
  } else if constexpr (std::is_same_v<D, bool>) {
    return ArgType::kBool;
  } else if constexpr (std::is_integral_v<D>) {
    return ArgType::kInteger;
  } else if constexpr (std::is_floating_point_v<D>) {
    return ArgType::kFloat;
  } else {
    static_assert(std::is_convertible_v<const T &, std::string_view> || std::is_convertible_v<const T &, std::string>,
                  "a format argument is text, a number, a bool, an Error or a list of texts");
    return ArgType::kText;
  }
}

// The build error a bad format text produces names one of these: calling a
// function that is not constexpr stops the constant evaluation there.
inline void VerbWithoutArgument() {}
inline void ArgumentWithoutVerb() {}
inline void FormatEndsInsidePlaceholder() {}
inline void UnknownVerb() {}
inline void VerbWNeedsAnError() {}
inline void VerbNeedsAnInteger() {}
inline void VerbNeedsText() {}
inline void VerbXNeedsAnIntegerOrText() {}

// Walks `format` as Format does and checks every placeholder against the
// type of the argument it takes.
consteval void CheckFormat(std::string_view format, const ArgType *types, std::size_t count) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    ++i;
    while (i < format.size() && std::string_view("#0-+ ").find(format[i]) != std::string_view::npos) ++i;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
    if (i >= format.size()) FormatEndsInsidePlaceholder();
    const char verb = format[i];
    if (verb == '%') continue;
    if (std::string_view("vsdqwxo").find(verb) == std::string_view::npos) UnknownVerb();
    if (next >= count) VerbWithoutArgument();
    const ArgType type = types[next++];
    switch (verb) {
      case 'w':
        if (type != ArgType::kError) VerbWNeedsAnError();
        break;
      case 'd':
      case 'o':
        if (type != ArgType::kInteger) VerbNeedsAnInteger();
        break;
      case 'x':
        if (type != ArgType::kInteger && type != ArgType::kText) VerbXNeedsAnIntegerOrText();
        break;
      case 's':
      case 'q':
        if (type != ArgType::kText) VerbNeedsText();
        break;
      default:  // v prints anything in its natural form
        break;
    }
  }
  if (next != count) ArgumentWithoutVerb();
}

}  // namespace format_detail

// A format text checked against the types of its arguments when the program
// is built. Functions take it as FormatString<std::type_identity_t<Args>...>
// so that the arguments alone decide Args and a literal converts to it.
template <class... Args>
class FormatString {
 public:
  template <class S>
  requires std::is_convertible_v<const S &, std::string_view>
  consteval FormatString(const S &text)  // NOLINT: implicit, so that a literal can be passed
      : text_(text) {
    const format_detail::ArgType types[] = {format_detail::TypeOf<Args>()..., format_detail::ArgType::kText};
    format_detail::CheckFormat(text_, types, sizeof...(Args));
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

template <class... Args>
using FormatFor = FormatString<std::type_identity_t<Args>...>;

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
std::string Sprintf(FormatFor<Args...> format, const Args &...args) {
  const format_detail::Arg list[] = {format_detail::MakeArg(args)..., format_detail::Arg{}};
  return format_detail::Format(format.text(), list, sizeof...(Args), nullptr);
}

}  // namespace tavik
