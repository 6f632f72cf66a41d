/*
 * Checks byte-wise string helpers, mainly with tables: a test lists inputs beside the answers
 * wanted, and one loop runs the helper over them, naming the row that fails. The rows gather where
 * such helpers slip: empty text, bytes above 0x7F, the ends of ranges, numbers too large and
 * half-formed escapes. What the tests share is the process locale, which two of them change for a
 * few checks; a change left behind would reach the tests that run later.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "tavro/strings.hpp"
#include "tavro/testing/process_locale.hpp"

using namespace tavro;

TEST(Strings, TrimRemovesOnlyTheGivenBlanks) {
  struct Case {
    std::string in, blanks, want;
  };
  // The second argument is a set of single bytes, and trimming stops at the first byte outside it.
  // With the set " \t", "\t 7 \n" loses its tab and space in front, but the newline at the end is
  // not in the set and so also shields the space before it: "7 \n".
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

// Each "%XX" once; a "%" without two hex digits after it stays as it is.
TEST(Strings, PercentDecodeTakesEachEscapeOnce) {
  struct Case {
    const char* in;
    bool plus;
    // A std::string, because "%00x" decodes to a NUL and an x; a plain C string would end at the
    // NUL and compare as empty.
    std::string out;
  } cases[] = {
      {"a%20b", false, "a b"},   {"%2520", false, "%20"},  {"%41%4a%4A", false, "AJJ"}, {"100%", false, "100%"},
      {"%4", false, "%4"},       {"%zz", false, "%zz"},    {"a+b", false, "a+b"},       {"a+b%2B", true, "a b+"},
      {"%00x", false, std::string("\0x", 2)},             {"", false, ""},
  };
  // Decoded output is not read again: in "%2520" the "%25" gives "%", and the "20" after it stays
  // text. Likewise, with plus set, "a+b%2B" turns its "+" into a space but keeps the "+" that came
  // out of "%2B".
  for (const auto& c : cases) EXPECT_EQ(tavro::percentDecode(c.in, c.plus), c.out) << c.in;
}

TEST(Strings, CaseChangesTouchOnlyAsciiLetters) {
  struct Case {
    std::string in, low, up;
  };
  // The row "@[`{" holds the ASCII neighbours of A-Z and a-z (0x40, 0x5B, 0x60, 0x7B), so a range
  // that is one too wide at either end shows up here.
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
    // setlocale returns null where the system has no C.UTF-8, and these checks are then skipped.
    // Read as Latin-1, 0x85 and 0xA0 are a next-line and a no-break space, which a blank test that
    // follows the locale might strip.
    EXPECT_EQ(lower("\xC0\xB5Q"), "\xC0\xB5q");
    EXPECT_EQ(trim("\x85x\xA0"), "\x85x\xA0");
    // The locale belongs to the whole process, so it goes back to "C" for the tests after this
    // one.
    std::setlocale(LC_CTYPE, "C");
  }
}

TEST(Strings, EqualsNoCase) {
  struct Case {
    const char *a, *b;
    bool want;
  };
  // "[" (0x5B) and "{" (0x7B) differ only in bit 0x20, just as "A" and "a" do; a comparison that
  // masks this bit without checking for a letter would call them equal.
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
  // The set is not a suffix: the space, the star and the space before it go one by one until "7"
  // stops the trimming.
  EXPECT_EQ(trimEnd("7 * ", " *"), "7");
}

TEST(Strings, ContainsNoCase) {
  struct Case {
    const char *s, *part;
    bool want;
  };
  // An empty part is found in any text, even an empty one, and a part longer than the text is not
  // found: "upgrade" has 7 bytes, "upgrad" only 6.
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
  // N separators give N + 1 pieces. So "" gives one empty piece rather than none, and text that
  // ends in a newline gives an empty last piece, which a caller that splits into lines has to
  // expect.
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
  // INT64_MAX is read, and one more is refused rather than wrapped or clamped. One sign is
  // allowed, but only with digits right after it.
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
    // The value is compared only after a success; what a refused parse leaves in v is not fixed
    // here.
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.in;
    }
    // toInt gives its fallback exactly where parseInt refuses. No row expects -99, so the fallback
    // can't be mistaken for a parsed number.
    EXPECT_EQ(toInt(c.in, -99), c.ok ? c.value : -99) << c.in;
  }
  double d = 0;
  {
    // what the desktop's locale would read otherwise: "12.5" as 12, "12,5" as a number
    tavro::testing::RussianLocale ru;
    // Without the locale the checks below would run under another one and prove nothing about the
    // decimal comma, so the test stops here.
    ASSERT_TRUE(ru.ok()) << "ru_RU.UTF-8 is missing: scripts/deps makes it";
    EXPECT_TRUE(parseReal("12.5", d));
    EXPECT_DOUBLE_EQ(d, 12.5);
    EXPECT_FALSE(parseReal("12,5", d));
    EXPECT_TRUE(parseReal("+0.000003", d));
    EXPECT_DOUBLE_EQ(d, 0.000003);
    // A leading "+" is accepted, but it must not open the way for a second sign.
    EXPECT_FALSE(parseReal("+-1", d));
    EXPECT_FALSE(parseReal(" 1", d));
    EXPECT_FALSE(parseReal("1e999", d)) << "overflow";
  }
  // The Russian locale object ended with the block above; the point is read the same way without
  // it.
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
  // Sixteen digits fill 64 bits; "1" with sixteen zeros is 2^64 and is refused. The "0x" prefix is
  // refused too, so a caller has to cut it off first.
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

TEST(Strings, Base64ReadsPaddedTextAndRefusesAnythingElse) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  // Four characters carry three bytes: "/+8A" is 63, 62, 60, 0, whose bits regroup into FF EF 00.
  // Refused are lengths that are no multiple of four, "=" anywhere but in the last one or two
  // places, blanks, and the "-" of the URL alphabet.
  const std::vector<Case> cases = {
      {"", true, ""},
      {"YQ==", true, "a"},
      {"YWI=", true, "ab"},
      {"YWJj", true, "abc"},
      {"/+8A", true, std::string("\xff\xef\x00", 3)},
      {"//79", true, "\xff\xfe\xfd"},
      {"YQ", false, ""},
      {"YQ=", false, ""},
      {"Y===", false, ""},
      {"YQ==YQ==", false, ""},
      {"YW=j", false, ""},
      {"YW J", false, ""},
      {"YWJ-", false, ""},
  };
  for (const auto& c : cases) {
    // A refusal must leave out untouched. "YQ==YQ==" begins with a good group, so a decoder that
    // writes straight into out would lose "kept" before it finds the fault.
    std::string out = "kept";
    EXPECT_EQ(base64Decode(c.in, out), c.ok) << "[" << c.in << "]";
    EXPECT_EQ(out, c.ok ? c.out : "kept") << c.in;
  }
}

TEST(Strings, HtmlEscapeLeavesNoMarkupAndNoWayOutOfAQuotedAttribute) {
  EXPECT_EQ(htmlEscape(""), "");
  // "&" must be replaced before the others or in the same pass; replaced last, it would turn
  // "&lt;" into "&amp;lt;".
  EXPECT_EQ(htmlEscape("видеокарта <не> найдена & всё"), "видеокарта &lt;не&gt; найдена &amp; всё");
  EXPECT_EQ(htmlEscape("a\"b'c"), "a&quot;b&#39;c");
  EXPECT_EQ(htmlEscape("&amp;"), "&amp;amp;");  // every time: text, never markup
}

TEST(Strings, ValidUtf8KeepsWholeCharactersAndReplacesEachBrokenRunOnce) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    const char* name;
    std::string in, want;
  };
  // A run is the longest start of a possible character, and gets one mark: E2 80 before "z" could
  // still have become one, so it gives a single mark. After E0 only A0..BF may follow, after ED
  // only 80..9F, after F4 only 80..8F; in the overlong, surrogate and too-large rows the second
  // byte breaks this, so each byte gets its own mark.
  const std::vector<Case> cases = {
      {"ascii and empty", "game.exe", "game.exe"},
      {"nothing", "", ""},
      {"two, three and four bytes", "Привет — 🎮", "Привет — 🎮"},
      {"the last code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"a Latin-1 name from an old archive", "Spi\xEFl \xE9t\xE9.exe", "Spi" + r + "l " + r + "t" + r + ".exe"},
      {"a stray continuation byte", "a\x80z", "a" + r + "z"},
      {"a character cut at the end", "ok\xD0", "ok" + r},
      {"a cut three-byte one before ascii", "\xE2\x80z", r + "z"},
      {"a cut one before another character", "\xE2\x80\xD0\x9F", r + "П"},
      {"overlong forms", "\xC0\xAF\xE0\x80\xAF", r + r + r + r + r},
      {"a surrogate", "\xED\xA0\x80", r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"bytes that never start one", "\xF5\xFF\xFE", r + r + r},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validUtf8(c.in), c.want) << c.name;
    EXPECT_EQ(validUtf8(validUtf8(c.in)), validUtf8(c.in)) << c.name << ": the result is valid";
  }
}

// A name kept by its bytes: the valid ones stay as they read, every other byte (and '%') is
// written as %XX, so names that differ only in bytes that are no character stay apart.
TEST(Strings, EscapeInvalidUtf8KeepsEveryByteApart) {
  struct Case {
    const char* name;
    std::string in, want;
    bool valid;
  };
  // "%" is escaped as well, or the text "%FF" and the byte FF would end up as the same name; side
  // by side they give "%25FF%FF". The valid column speaks of the input alone: "50%.md" is valid
  // and is still rewritten.
  const std::vector<Case> cases = {
      {"valid text stays", "guide — Привет.md", "guide — Привет.md", true},
      {"nothing", "", "", true},
      {"a stray byte", "men\xFF.md", "men%FF.md", false},
      {"another stray byte", "men\xFE.md", "men%FE.md", false},
      {"each byte of a cut character", "\xE2\x80z", "%E2%80z", false},
      {"a percent sign", "50%.md", "50%25.md", true},
      {"a percent sign beside a stray byte", "%FF\xFF", "%25FF%FF", false},
      {"a surrogate", "\xED\xA0\x80", "%ED%A0%80", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeInvalidUtf8(c.in), c.want) << c.name;
    EXPECT_EQ(isValidUtf8(c.in), c.valid) << c.name;
    EXPECT_TRUE(isValidUtf8(escapeInvalidUtf8(c.in))) << c.name;
  }
}
