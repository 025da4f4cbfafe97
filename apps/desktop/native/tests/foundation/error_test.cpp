/*
 * Checks that DESK_TRY yields a result's value or returns its error from the enclosing function,
 * and that an Error keeps its kind, text and system error number. The helpers are stacked: `half`
 * fails on odd input, `quarter` tries it twice, and `quarter_for_page` turns the failure into
 * plain text. `half` counts its calls in a global, which has to be reset before each case.
 */
#include <cerrno>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/error.h"

namespace desk {
namespace {

int g_calls = 0;

Result<int> half(int n) {
  ++g_calls;
  if (n % 2 != 0) return std::unexpected(Error::limit(std::to_string(n) + " is odd"));
  return n / 2;
}

Result<int> quarter(int n) {
  // For 6 the first call gives 3 and the second fails with "3 is odd"; for 3 the function returns
  // here after one call.
  const int h = DESK_TRY(half(n));
  return DESK_TRY(half(h));
}

Result<> must_be_even(int n) {
  // The value is dropped; only an error has an effect, by leaving the function early.
  DESK_TRY(half(n));
  return {};
}

// A layer that still speaks in page texts, above one that keeps the kind.
std::expected<int, std::string> quarter_for_page(int n) { return DESK_TRY(quarter(n)); }

// A page text from below becomes a Message; a move-only value passes through.
std::expected<std::unique_ptr<int>, std::string> boxed(int n) {
  if (n < 0) return std::unexpected(std::string("negative"));
  return std::make_unique<int>(n);
}
Result<int> unboxed(int n) { return *DESK_TRY(boxed(n)); }

TEST(Error, TryPassesTheValueOrReturnsTheErrorOnce) {
  struct Case {
    const char* name;
    int input;
    std::expected<int, std::string> expected;
    int calls;
  };
  const Case cases[] = {
      {"both halves even", 8, 2, 2},
      {"first half odd", 3, std::unexpected(std::string("3 is odd")), 1},
      {"second half odd", 6, std::unexpected(std::string("3 is odd")), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_calls = 0;
    EXPECT_EQ(quarter_for_page(c.input), c.expected);
    EXPECT_EQ(g_calls, c.calls);  // the expression is evaluated once
  }
  auto odd = quarter(6);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().kind(), ErrorKind::Limit);
  EXPECT_TRUE(must_be_even(4).has_value());
  EXPECT_FALSE(must_be_even(5).has_value());
  EXPECT_EQ(unboxed(7), 7);
  ASSERT_FALSE(unboxed(-1).has_value());
  EXPECT_EQ(unboxed(-1).error().kind(), ErrorKind::Message);
  EXPECT_EQ(unboxed(-1).error().text(), "negative");
}

TEST(Error, AnOsErrorKeepsItsNumberAndShowsTheSystemText) {
  // Set directly before `last_os`, since any library call in between could overwrite errno.
  errno = EACCES;
  const Error error = Error::last_os("open");
  EXPECT_EQ(error.kind(), ErrorKind::Os);
  EXPECT_TRUE(error.is_os(EACCES));
  EXPECT_FALSE(error.is_os(ENOENT));
  EXPECT_EQ(error.operation(), "open");
  EXPECT_EQ(error.text(), "Permission denied (os error 13)");
  EXPECT_EQ(error.text(), os_error_text(EACCES));
  // An error that did not come from the system matches no number, not even 0.
  EXPECT_FALSE(Error::parse("x").is_os(0));
}

}  // namespace
}  // namespace desk
