/*
 * Table-driven cases for both validators; each failure prints the input that produced it.
 */
#include "pkg/validate/validate.h"

#include <gtest/gtest.h>

#include <string>

namespace tavik::validate {
namespace {

TEST(ValidateNamesTest, LettersDigitsUnderscoreUpTo128) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The cases cover both sides of the 128 limit, separators, a line feed, a NUL kept by the
  // length-taking string constructor, and UTF-8 bytes.
  const Case cases[] = {
      {"runc", true},
      {"containerd", true},
      {"Mock_2", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"run-c", false},
      {"run.c", false},
      {"a/b", false},
      {"runc\n", false},
      {std::string("ru\0nc", 5), false},
      {"r\xc3\xa9", false},
  };
  for (const auto &c : cases) EXPECT_EQ(ValidateNames(c.name), c.ok) << c.name;
}

TEST(ValidateContainerIDTest, AlnumRunsJoinedBySingleSeparators) {
  struct Case {
    std::string id;
    bool ok;
  };
  // Lengths 76 and 77 bound the limit. The other cases put separators at the ends or twice in a
  // row, or bring in spaces, slashes, a NUL and UTF-8.
  const Case cases[] = {
      {"a", true},
      {"a.b-c_d", true},
      {"0123abcDEF", true},
      {std::string(76, 'a'), true},
      {std::string(77, 'a'), false},
      {"", false},
      {".a", false},
      {"a-", false},
      {"a..b", false},
      {"a-_b", false},
      {"a b", false},
      {"a/b", false},
      {"../x", false},
      {std::string("a\0b", 3), false},
      {"\xc3\xa9t\xc3\xa9", false},
  };
  for (const auto &c : cases) EXPECT_EQ(ValidateContainerID(c.id), c.ok) << c.id;
}

}  // namespace
}  // namespace tavik::validate
