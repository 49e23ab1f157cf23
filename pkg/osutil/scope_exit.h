// Clean-up that runs on every way out of a scope, arranged right after the
// resource it releases is obtained:
//
//   ScopeExit close_dir([&] { ::closedir(dir); });
//
// Guards run in the reverse order of their declaration. Release() drops the
// clean-up, for a way out that has already done it in a better order.
#pragma once

#include <utility>

namespace tavik::osutil {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit &) = delete;
  ScopeExit &operator=(const ScopeExit &) = delete;
  ~ScopeExit() {
    if (armed_) f_();
  }

  void Release() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace tavik::osutil
