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
  const Case cases[] = {
      {"runc", true},           {"containerd", true},          {"Mock_2", true},
      {std::string(128, 'a'), true}, {std::string(129, 'a'), false}, {"", false},
      {"run-c", false},         {"run.c", false},              {"a/b", false},
      {"runc\n", false},        {std::string("ru\0nc", 5), false}, {"r\xc3\xa9", false},
  };
  for (const auto &c : cases) EXPECT_EQ(ValidateNames(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace tavik::validate
