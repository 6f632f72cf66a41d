/*
 * Pins down the text that the format verbs produce and how errors carry their causes. errorf and
 * Error::wrap put new text in front of a message, while the cause inside stays reachable through
 * is() and unwrap(). Identity, not text, decides a match. The float cases are partly repeated
 * under a Russian locale, because the output must not follow the process locale.
 */
#include <gtest/gtest.h>

#include "tavro/error.hpp"
#include "tavro/fmt.hpp"
#include "tavro/testing/process_locale.hpp"

using namespace tavro;

TEST(Error, WrapKeepsSentinelIdentityThroughChain) {
  static const Error noSize = Error::sentinel("no size");
  Error e = errorf("download %s: %w", "x.bin", noSize);
  Error outer = Error::wrap("models", e);
  EXPECT_EQ(outer.message(), "models: download x.bin: no size");
  EXPECT_TRUE(outer.is(noSize));
  EXPECT_FALSE(outer.is(Error::sentinel("no size")));  // same text, other identity
  EXPECT_FALSE(Error().is(noSize));
  // Wrapping a value that holds no error gives no error, so the added context alone never makes a
  // failure.
  EXPECT_TRUE(Error::wrap("ctx", Error()).ok());
}

struct FmtCase {
  std::string got, want;
};

TEST(Fmt, Verbs) {
  using namespace std::chrono_literals;
  // 2.5 prints as 2 and 0.25 as 0.2 because both are exact ties in binary, and a tie goes to the
  // even digit.
  std::vector<FmtCase> cases = {
      {format("%v|%s|%d", "a", std::string("b"), 42), "a|b|42"},
      {format("%q", "say \"hi\"\n\x01"), "\"say \\\"hi\\\"\\n\\x01\""},
      {format("%q", "привет"), "\"привет\""},
      {format("%.0f %.1f %%", 2.5, 0.25), "2 0.2 %"},
      {format("%g %g %g", 0.5, 1e21, 100000.0), "0.5 1e+21 100000"},
      {format("%g", 1234567.0), "1.234567e+06"},
      {format("%v", 1234567.0), "1.234567e+06"},
      {format("%v %v", 3.0, 0.1), "3 0.1"},
      {format("%v", true), "true"},
      {format("%5d|%-4s|%05d", 42, "ab", -7), "   42|ab  |-0007"},
      {format("%x", 255), "ff"},
      {format("%d"), "%!d(MISSING)"},
      {format("%v", 60s), "1m0s"},
      {format("%v", 1500ms), "1.5s"},
      {format("%v", 300ms), "300ms"},
      {format("%v", std::chrono::seconds(7384)), "2h3m4s"},
      {format("%v", 0s), "0s"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// GTK's start sets the process locale from the desktop: on a Russian one printf would write
// a decimal comma into every figure of the English page. The verbs print a point, as in C.
TEST(Fmt, FiguresKeepThePointUnderARussianDesktopLocale) {
  tavro::testing::RussianLocale ru;
  ASSERT_TRUE(ru.ok()) << "ru_RU.UTF-8 is missing: scripts/deps makes it";
  EXPECT_EQ(format("%.0f %.1f %.2f %f", 2.5, 0.25, 1234.5, 0.5), "2 0.2 1234.50 0.500000");
  EXPECT_EQ(format("%.3g %.2e %g %v %5.1f", 1234.5, 0.00125, 0.5, 2.75, 3.14159), "1.23e+03 1.25e-03 0.5 2.75   3.1");
  EXPECT_EQ(format("%+.1f|%.1f", 2.0, -0.04), "+2.0|-0.0");
  // 1e300 has 301 digits before the point; the point and two decimals make 304.
  EXPECT_EQ(format("%.2f", 1e300).size(), 304u) << "a large figure is written whole";
}

TEST(Fmt, ShortestFloatThresholds) {
  // The second argument bounds the decimal exponent: 1234567 has exponent 6, so it stays plain
  // below 21 but turns to exponent form at 6.
  EXPECT_EQ(shortestFloat(1234567.0, 21), "1234567");
  EXPECT_EQ(shortestFloat(1234567.0, 6), "1.234567e+06");
  EXPECT_EQ(shortestFloat(0.00001, 6), "1e-05");
  EXPECT_EQ(shortestFloat(0.0001, 6), "0.0001");
  EXPECT_EQ(shortestFloat(-2.5, 6), "-2.5");
}

TEST(Fmt, ErrorfKeepsFirstWrappedCause) {
  Error cause = Error::make("disk full");
  Error e = errorf("%s: %w", "write", cause);
  EXPECT_EQ(e.message(), "write: disk full");
  EXPECT_TRUE(e.is(cause));
  // Without a %w there is no cause, and unwrap() gives an Error that is ok.
  EXPECT_TRUE(errorf("plain %d", 1).unwrap().ok());
}
