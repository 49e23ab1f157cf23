/*
 * Builds immutable error values that share one record holding message, cause and errno through a
 * shared pointer, so copies compare equal by identity. The chain of causes is walked by Is,
 * ErrnoOf and PrintTo, each stopping at the first empty error. SysError composes its text from
 * ErrnoText. Errorf's cause comes from the pointer Format reports for the first non-empty error
 * printed by %w.
 */
#include "pkg/errors/error.h"

#include <cctype>
#include <cstring>
#include <ostream>

namespace tavik {

struct Error::Data {
  std::string message;
  Error cause;
  int sys_errno;
};

const std::string &Error::message() const {
  // Static, so the reference returned for an empty error stays valid after the call.
  static const std::string kNil = "<nil>";
  return data_ ? data_->message : kNil;
}

Error Error::cause() const { return data_ ? data_->cause : Error{}; }

int Error::sys_errno() const { return data_ ? data_->sys_errno : 0; }

Error::Error(std::string message, Error cause, int sys_errno)
    : data_(std::make_shared<const Data>(Data{std::move(message), std::move(cause), sys_errno})) {}

Error NewError(std::string message, Error cause) { return Error(std::move(message), std::move(cause), 0); }

Error SysError(int errnum) { return Error(ErrnoText(errnum), {}, errnum); }

Error format_detail::ErrorFromFormat(std::string_view format, const Arg *args, std::size_t count) {
  const Error *wrapped = nullptr;
  std::string text = Format(format, args, count, &wrapped);
  // Copying *wrapped shares its record, so the cause outlives the argument list it was found in.
  return Error(std::move(text), wrapped ? *wrapped : Error{}, 0);
}

bool Is(const Error &err, const Error &target) {
  for (Error e = err; e; e = e.cause()) {
    if (e == target) return true;
  }
  return false;
}

int ErrnoOf(const Error &err) {
  for (Error e = err; e; e = e.cause()) {
    if (e.sys_errno() != 0) return e.sys_errno();
  }
  return 0;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be `buf`.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // The cast to unsigned char keeps std::tolower defined for bytes above 0x7f.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error SysError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += ErrnoText(errnum);
  return Error(std::move(text), {}, errnum);
}

void PrintTo(const Error &err, std::ostream *out) {
  if (!err) {
    *out << "<nil>";
    return;
  }
  *out << Quote(err.message());
  for (Error e = err.cause(); e; e = e.cause()) *out << ", wrapping " << Quote(e.message());
  // The first nonzero errno along the chain is printed once, after all causes.
  if (int errnum = ErrnoOf(err)) *out << " (errno " << errnum << ")";
}

}  // namespace tavik
