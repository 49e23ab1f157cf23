#include "pkg/errors/error.h"

#include <cctype>
#include <cstring>

namespace tavik {

struct Error::Data {
  std::string message;
  Error cause;
  int sys_errno;
};

const std::string &Error::message() const {
  static const std::string kNil = "<nil>";
  return data_ ? data_->message : kNil;
}

Error Error::cause() const { return data_ ? data_->cause : Error{}; }

int Error::sys_errno() const { return data_ ? data_->sys_errno : 0; }

Error Error::Make(std::string message, Error cause, int sys_errno) {
  Error e;
  e.data_ = std::make_shared<const Data>(Data{std::move(message), std::move(cause), sys_errno});
  return e;
}

Error NewError(std::string message) { return Error::Make(std::move(message)); }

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
  return Error::Make(std::move(text), {}, errnum);
}

}  // namespace tavik
