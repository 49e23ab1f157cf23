/*
 * Checks ParseForm on a table of requests, each judged by the first values of "container_id" and
 * "location" or by failing. The cases cover duplicates, escapes, empty fields, semicolons and bad
 * escapes. They also check which methods and content types have their body read, and that body
 * values precede the query's. A second test checks the body size limit on both sides of
 * kMaxFormSize and the flag for a body that was not read whole.
 */
#include "pkg/daemon/form.h"

#include <gtest/gtest.h>

#include <string>

namespace tavik::daemon {
namespace {

TEST(ParseFormTest, FieldsFromQueryAndBody) {
  struct Case {
    std::string method, query, content_type, body;
    std::string id, location;  // first values; "ERR" for a parse error
  };
  const Case cases[] = {
      {"GET", "container_id=a&location=b", "", "", "a", "b"},
      {"GET", "container_id=a&container_id=b", "", "", "a", ""},
      {"GET", "container_id=a%2Eb&location=%2Fx+y", "", "", "a.b", "/x y"},
      {"GET", "&&container_id&location=", "", "", "", ""},
      {"GET", "container_id=a;location=b", "", "", "ERR", ""},
      {"GET", "container_id=a&x=%zz", "", "", "ERR", ""},
      {"GET", "container_id=a&x=%4", "", "", "ERR", ""},
      // Body values come before the query's.
      {"POST", "container_id=q", "application/x-www-form-urlencoded", "container_id=b&location=l", "b", "l"},
      {"PUT", "", "Application/X-WWW-Form-Urlencoded; charset=utf-8", "container_id=b", "b", ""},
      {"PATCH", "", "application/x-www-form-urlencoded", "container_id=b;x", "ERR", ""},
      // Bodies of other methods or types are not read.
      {"GET", "container_id=q", "application/x-www-form-urlencoded", "container_id=b", "q", ""},
      {"POST", "container_id=q", "text/plain", "container_id=b", "q", ""},
      {"POST", "container_id=q", "", "container_id=b", "q", ""},
  };
  for (const auto &c : cases) {
    Result<FormValues> form = ParseForm(c.method, c.query, c.content_type, c.body, false);
    // Names the failing case by method, query and body, since the table has no case names.
    SCOPED_TRACE(c.method + " " + c.query + " " + c.body);
    if (c.id == "ERR") {
      EXPECT_FALSE(form.ok());
      continue;
    }
    ASSERT_TRUE(form.ok()) << form.error().message();
    EXPECT_EQ(form->Get("container_id"), c.id);
    EXPECT_EQ(form->Get("location"), c.location);
  }
}

TEST(ParseFormTest, BodyLimitIsTenMiB) {
  // The prefix "container_id=a&pad=" is 19 bytes, so the body is exactly kMaxFormSize long, the
  // largest size still accepted.
  std::string body = "container_id=a&pad=" + std::string(kMaxFormSize - 19, 'x');
  ASSERT_EQ(body.size(), kMaxFormSize);
  auto form = ParseForm("POST", "", "application/x-www-form-urlencoded", body, false);
  ASSERT_TRUE(form.ok());
  EXPECT_EQ(form->Get("container_id"), "a");
  // One byte past the limit fails with the size error, not a parse error.
  EXPECT_EQ(ParseForm("POST", "", "application/x-www-form-urlencoded", body + "x", false).error().message(),
            "http: POST too large");
  // The too-large flag alone fails the form, even with an empty body.
  EXPECT_FALSE(ParseForm("POST", "", "application/x-www-form-urlencoded", "", true).ok());
}

}  // namespace
}  // namespace tavik::daemon
