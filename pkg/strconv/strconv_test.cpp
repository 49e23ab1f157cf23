/*
 * Checks ParseInt64 with a table of texts, each paired with the value it must give or nullopt for
 * refusal, and checks that parsing ends at the view's length rather than at a zero byte.
 */
#include "pkg/strconv/strconv.h"

#include <gtest/gtest.h>

#include <optional>

namespace tavik::strconv {
namespace {

TEST(ParseInt64, AcceptsOnlyWholeDecimalTextsWithinRange) {
  struct Case {
    const char *text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-7", -7},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ParseInt64(c.text), c.want) << "text: '" << c.text << "'";
  }
}

TEST(ParseInt64, StopsAtTheEndOfTheViewNotAtAZeroByte) {
  // The first view is four bytes ("12", a zero byte, "3"), so stopping at the zero byte would
  // wrongly give 12; the second view covers only "12" of "123".
  EXPECT_EQ(ParseInt64(std::string_view("12\0"
                                        "3",
                                        4)),
            std::nullopt);
  EXPECT_EQ(ParseInt64(std::string_view("123", 2)), 12);
}

}  // namespace
}  // namespace tavik::strconv
