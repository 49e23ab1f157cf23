#include "pkg/errors/error.h"

#include <gtest/gtest.h>

namespace tavik {
namespace {

TEST(ErrorTest, WrapWithWKeepsCauseAndVKeepsOnlyText) {
  const Error shared = NewError("command timeout");
  Error once = Errorf("job: %w", shared);
  Error twice = Errorf("request c1: %w", once);
  EXPECT_EQ(twice.message(), "request c1: job: command timeout");
  EXPECT_TRUE(Is(twice, shared));
  EXPECT_EQ(twice.cause(), once);

  Error flattened = Errorf("request c1: %v", once);
  EXPECT_EQ(flattened.message(), "request c1: job: command timeout");
  EXPECT_FALSE(Is(flattened, shared));
  EXPECT_FALSE(flattened.cause());

  // Same text is not the same error.
  EXPECT_FALSE(Is(NewError("command timeout"), shared));

  // A message of its own that still answers Is() for its cause.
  Error worded = NewError("snapshot c1: already exists", shared);
  EXPECT_EQ(worded.message(), "snapshot c1: already exists");
  EXPECT_TRUE(Is(Errorf("prepare: %w", worded), shared));
}

// Test failures name the error, its causes and errno rather than bytes.
TEST(ErrorTest, PrintsMessageCausesAndErrno) {
  const Error shared = NewError("command timeout");
  EXPECT_EQ(testing::PrintToString(Errorf("request %q: %w", "c1", shared)),
            R"("request \"c1\": command timeout", wrapping "command timeout")");
  EXPECT_EQ(testing::PrintToString(Errorf("config: %w", SysError("open", "/x", ENOENT))),
            R"("config: open /x: no such file or directory", wrapping "open /x: no such file or directory" (errno 2))");
  EXPECT_EQ(testing::PrintToString(Error{}), "<nil>");
}

TEST(ErrorTest, SuccessPrintsNil) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok);
  EXPECT_EQ(Errorf("resume err: %v", ok).message(), "resume err: <nil>");
  EXPECT_FALSE(Errorf("x: %w", ok).cause());
}

TEST(ErrorTest, SystemFailuresReadLikeTheSystem) {
  Error err = SysError("open", "/x", ENOENT);
  EXPECT_EQ(err.message(), "open /x: no such file or directory");
  EXPECT_EQ(SysError("mkdir", "/d", EACCES).message(), "mkdir /d: permission denied");
  EXPECT_EQ(ErrnoOf(Errorf("config: %w", err)), ENOENT);
  EXPECT_EQ(ErrnoOf(Errorf("config: %v", err)), 0);

  Error bare = SysError(EINVAL);
  EXPECT_EQ(Errorf("dial unixgram /s: %w", bare).message(), "dial unixgram /s: invalid argument");
  EXPECT_EQ(ErrnoOf(Errorf("x: %w", bare)), EINVAL);
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = NewError("bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "bad");
}

// A text the build did not check still never reads past its arguments.
std::string FormatUnchecked(std::string_view format, std::string_view arg) {
  const format_detail::Arg args[] = {format_detail::MakeArg(arg)};
  return format_detail::Format(format, args, 1, nullptr);
}

TEST(FormatTest, Verbs) {
  struct Case {
    std::string got, want;
  };
  std::vector<std::string> list = {"a", "b c"};
  const Case cases[] = {
      {Sprintf("%s/%s_%s/tavik-agent.log", "/var/run/tavik/restore", "default", "c1"),
       "/var/run/tavik/restore/default_c1/tavik-agent.log"},
      {Sprintf("%d:%d", 1000, 0), "1000:0"},
      {Sprintf("%v", list), "[a b c]"},
      {Sprintf("%q", "a\"b\\c\n\x01\x7f"), "\"a\\\"b\\\\c\\n\\x01\\x7f\""},
      {Sprintf("%q", "h\xc3\xa9\xff"), "\"h\xc3\xa9\\xff\""},
      {Sprintf("%q",
               "a\xe2\x80\xa8"
               "b\xc2\x85"),
       "\"a\\u2028b\\u0085\""},
      {Sprintf("%#o %o %x %04d %-3s|", 0400, 8, 255, 7, "a"), "0400 10 ff 0007 a  |"},
      {Sprintf("100%% %v %v", true, int64_t{-5}), "100% true -5"},
      {FormatUnchecked("%s and %s", "one"), "one and %!s(MISSING)"},
  };
  for (const auto &c : cases) EXPECT_EQ(c.got, c.want);
}

// Refused input is echoed through EscapeControls: what can be shown as it
// is stays, everything that could break or forge a line does not.
TEST(FormatTest, EscapeControls) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"c1", "c1"},
      {"a b\\c 'q' h\xc3\xa9 \xe2\x82\xac", "a b\\c 'q' h\xc3\xa9 \xe2\x82\xac"},  // printable: unchanged
      {"", ""},
      {"c\n1", "c\\n1"},
      {"c\r\n1\t", "c\\r\\n1\\t"},
      {std::string("c\0"
                   "1",
                   3),
       "c\\x001"},
      {"c\x7f", "c\\x7f"},
      {"\x1b[2J", "\\x1b[2J"},
      {"a\xc2\x85"
       "b",
       "a\\u0085b"},  // C1 next line
      {"a\xe2\x80\xa8"
       "b",
       "a\\u2028b"},                  // line separator
      {"a\xff\xc3", "a\\xff\\xc3"},   // invalid and cut UTF-8
      {"x\\n\n", "x\\\\n\\n"},        // a literal backslash-n stays apart from a line feed
      {"\xc2\xa0\n", "\xc2\xa0\\n"},  // U+00A0 is printable
  };
  for (const auto &c : cases) {
    std::string got = EscapeControls(c.text);
    EXPECT_EQ(got, c.want) << Quote(c.text);
    for (unsigned char ch : got) EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << Quote(got);
  }
}

}  // namespace
}  // namespace tavik
