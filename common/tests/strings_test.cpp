#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "tavro/strings.hpp"

using namespace tavro;

TEST(Strings, TrimRemovesOnlyTheGivenBlanks) {
  struct Case {
    std::string in, blanks, want;
  };
  const std::vector<Case> cases = {
      {"  a b  ", std::string(kBlanks), "a b"},
      {"\t\n\v\f\r x \r\n", std::string(kBlanks), "x"},
      {" \t\r\n", std::string(kBlanks), ""},
      {"", std::string(kBlanks), ""},
      {"inner  kept", std::string(kBlanks), "inner  kept"},
      // UTF-8 no-break space (C2 A0) is no ASCII blank
      {"\xC2\xA0x\xC2\xA0", std::string(kBlanks), "\xC2\xA0x\xC2\xA0"},
      // a narrower set keeps what it does not name
      {"\v x \f", " \t\r\n", "\v x \f"},
      {" \t x \r\n", " \t\r\n", "x"},
      {"\t 7 \n", " \t", "7 \n"},
      {"**x**", "*", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in, c.blanks), c.want) << "[" << c.in << "]";
}

TEST(Strings, CaseChangesTouchOnlyAsciiLetters) {
  struct Case {
    std::string in, low, up;
  };
  const std::vector<Case> cases = {
      {"MiXeD 09_-", "mixed 09_-", "MIXED 09_-"},
      {"", "", ""},
      // Cyrillic and Latin-1 bytes stay as they are
      {"Привет", "Привет", "Привет"},
      {"\xC0\xE0Z", "\xC0\xE0z", "\xC0\xE0Z"},
      {"@[`{", "@[`{", "@[`{"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower(c.in), c.low) << c.in;
    EXPECT_EQ(upper(c.in), c.up) << c.in;
  }
  // the same answer when the thread runs under a UTF-8 locale
  if (std::setlocale(LC_CTYPE, "C.UTF-8")) {
    EXPECT_EQ(lower("\xC0\xB5Q"), "\xC0\xB5q");
    EXPECT_EQ(trim("\x85x\xA0"), "\x85x\xA0");
    std::setlocale(LC_CTYPE, "C");
  }
}

TEST(Strings, EqualsNoCase) {
  struct Case {
    const char *a, *b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"Content-Type", "content-type", true}, {"ETAG", "etag", true}, {"", "", true},
      {"etag", "etags", false},               {"a", "b", false},      {"[", "{", false},
      {"Ж", "ж", false},
  };
  for (const auto& c : cases) EXPECT_EQ(equalsNoCase(c.a, c.b), c.want) << c.a << " ~ " << c.b;
}

TEST(Strings, TrimEndKeepsTheStart) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"  a b \t\r\n", "  a b"}, {" \t\r\n", ""}, {"", ""}, {"x", "x"}, {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimEnd(c.in), c.want) << "[" << c.in << "]";
  EXPECT_EQ(trimEnd("7 * ", " *"), "7");
}

TEST(Strings, ContainsNoCase) {
  struct Case {
    const char *s, *part;
    bool want;
  };
  const std::vector<Case> cases = {
      {"keep-alive, Upgrade", "upgrade", true}, {"TEXT/HTML,*/*", "text/html", true}, {"", "", true},
      {"abc", "", true},  {"", "a", false},  {"upgrad", "upgrade", false}, {"Ж", "ж", false},
      {"<HEAD>", "head", true},
  };
  for (const auto& c : cases) EXPECT_EQ(containsNoCase(c.s, c.part), c.want) << c.s << " / " << c.part;
}

TEST(Strings, SplitKeepsEmptyPieces) {
  struct Case {
    std::string in;
    char sep;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a,b,c", ',', {"a", "b", "c"}},
      {"a,,b", ',', {"a", "", "b"}},
      {"", ',', {""}},
      {",", ',', {"", ""}},
      {"one\n", '\n', {"one", ""}},
      {"no separator", ',', {"no separator"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.in, c.sep), c.want) << c.in;
  EXPECT_TRUE(contains("RADEON RX", "DEON"));
  EXPECT_TRUE(contains("x", ""));
  EXPECT_FALSE(contains("radeon", "RADEON"));
}

TEST(Strings, NumbersReadWholeOrNotAtAll) {
  struct Case {
    std::string in;
    bool ok;
    int64_t value;
  };
  const std::vector<Case> cases = {
      {"42", true, 42},
      {"-7", true, -7},
      {"+7", true, 7},
      {"007", true, 7},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"+-1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1.5", false, 0},
      {"12abc", false, 0},
  };
  for (const auto& c : cases) {
    int64_t v = 0;
    EXPECT_EQ(parseInt(c.in, v), c.ok) << "[" << c.in << "]";
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.in;
    }
    EXPECT_EQ(toInt(c.in, -99), c.ok ? c.value : -99) << c.in;
  }
  double d = 0;
  EXPECT_TRUE(parseReal("12.5", d));
  EXPECT_DOUBLE_EQ(d, 12.5);
  EXPECT_TRUE(parseReal("-3e2", d));
  EXPECT_DOUBLE_EQ(d, -300);
  EXPECT_FALSE(parseReal("", d));
  EXPECT_FALSE(parseReal("12.5 W", d));
  EXPECT_FALSE(parseReal("[N/A]", d));
}

TEST(Strings, HexReadsDigitsAloneInEitherCase) {
  struct Case {
    std::string in;
    bool ok;
    uint64_t value;
  };
  const std::vector<Case> cases = {
      {"10de", true, 0x10de},
      {"10DE", true, 0x10de},
      {"2B", true, 0x2b},
      {"0", true, 0},
      {"ffffffffffffffff", true, UINT64_MAX},
      {"10000000000000000", false, 0},
      {"", false, 0},
      {"0x1f", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {" 1", false, 0},
      {"1g", false, 0},
  };
  for (const auto& c : cases) {
    uint64_t v = 0;
    EXPECT_EQ(parseHex(c.in, v), c.ok) << "[" << c.in << "]";
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.in;
    }
  }
}
