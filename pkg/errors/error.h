// Errors as values. An Error is either empty (success) or holds a message and
// an optional cause. Copies share the same underlying value, so a shared error
// (ErrCommandTimeout and the like) is recognised by identity with Is() through
// any number of wraps. Error values are immutable and safe to share between
// threads.
#pragma once

#include <cerrno>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "pkg/errors/format.h"

namespace tavik {

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // True when an error is held: `if (err) return err;`.
  explicit operator bool() const { return data_ != nullptr; }
  bool ok() const { return data_ == nullptr; }

  // The whole text, causes included; "<nil>" for success.
  const std::string &message() const;
  // The wrapped error ("%w"), empty when there is none.
  Error cause() const;
  // errno of a system-call failure made by SysError, 0 otherwise.
  int sys_errno() const;

  // Identity: two errors are equal when they are the same value.
  friend bool operator==(const Error &a, const Error &b) { return a.data_ == b.data_; }

 private:
  // Errors are made by NewError, Errorf and SysError only.
  friend Error NewError(std::string message, Error cause);
  friend Error SysError(std::string_view op, std::string_view path, int errnum);
  friend Error SysError(int errnum);
  friend Error format_detail::ErrorFromFormat(std::string_view format, const format_detail::Arg *args,
                                              std::size_t count);
  Error(std::string message, Error cause, int sys_errno);

  struct Data;  // message, cause and errno; defined in error.cpp
  std::shared_ptr<const Data> data_;
};

// A new, distinct error value with a fixed message. A `cause` is kept for
// Is() without adding its text: the message stands for both.
Error NewError(std::string message, Error cause = {});

// Formats a message; the first error printed with %w becomes the cause. %v
// prints an error's text only, so the result has no cause.
template <class... Args>
Error Errorf(FormatFor<Args...> format, const Args &...args) {
  const format_detail::Arg list[] = {format_detail::MakeArg(args)..., format_detail::Arg{}};
  return format_detail::ErrorFromFormat(format.text(), list, sizeof...(Args));
}

// True when `err` or any of its causes is `target` (by identity).
bool Is(const Error &err, const Error &target);

// The errno of the first system failure in the chain, 0 when there is none.
int ErrnoOf(const Error &err);

// The system's text for an errno in lower case: "no such file or directory".
std::string ErrnoText(int errnum);

// "op path: text", for instance "open /x: no such file or directory"; an empty
// path gives "op: text". ErrnoOf finds `errnum` again.
Error SysError(std::string_view op, std::string_view path, int errnum = errno);
// The system's text alone, "no such file or directory", for a failure whose
// context the caller adds by wrapping.
Error SysError(int errnum);

// Shows an error's message, its causes and errno in test failures.
void PrintTo(const Error &err, std::ostream *out);

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return std::holds_alternative<T>(v_); }
  const Error &error() const {
    static const Error kNone;
    return ok() ? kNone : std::get<Error>(v_);
  }
  T &value() & { return std::get<T>(v_); }
  const T &value() const & { return std::get<T>(v_); }
  T &&value() && { return std::get<T>(std::move(v_)); }
  T *operator->() { return &value(); }
  const T *operator->() const { return &value(); }
  T &operator*() & { return value(); }
  const T &operator*() const & { return value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tavik
