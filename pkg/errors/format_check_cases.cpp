// Format texts that must not build. Each case is compiled on its own by a
// test (see CMakeLists.txt) that expects the checker's own diagnostic, so a
// case failing for another reason (a missing header, a typo) does not pass.
// Case 0 is the control: well-formed texts of every verb must build.
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/glog/glog.h"

namespace tavik {

[[maybe_unused]] void FormatCheckCase() {
  const Error cause = NewError("cause");
#if FORMAT_CASE == 0
  (void)Errorf("%w: %v %s %q %d %x %x %#o %-4s %05d %%", cause, cause, "t", std::string("q"), -1, 255u, "ab", 0644, "l",
               7);
  (void)Sprintf("%v %v %v %v", true, 1.5, std::vector<std::string>{"a"}, 'c');
  glog::Infof("plain");
#elif FORMAT_CASE == 1
  (void)Errorf("open %s: %w", "/x");
#elif FORMAT_CASE == 2
  (void)Errorf("open %s", "/x", cause);
#elif FORMAT_CASE == 3
  (void)Errorf("open %s: %w", "/x", "not an error");
#elif FORMAT_CASE == 4
  (void)Sprintf("pid %d", "1");
#elif FORMAT_CASE == 5
  (void)Sprintf("name %s", 1);
#elif FORMAT_CASE == 6
  (void)Sprintf("name %q", cause);
#elif FORMAT_CASE == 7
  (void)Sprintf("mode %x", true);
#elif FORMAT_CASE == 8
  (void)Sprintf("ratio %f", 1.5);
#elif FORMAT_CASE == 9
  (void)Sprintf("100%", 1);
#elif FORMAT_CASE == 10
  glog::Infof("pid %d", std::string("1"));
#elif FORMAT_CASE == 11
  glog::Fatalf("err: %v %v", cause);
#endif
}

}  // namespace tavik
