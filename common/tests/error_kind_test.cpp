#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavro/error.hpp"
#include "tavro/fmt.hpp"

using namespace tavro;

namespace {

const char* kindName(ErrorKind k) {
  switch (k) {
    case ErrorKind::None: return "None";
    case ErrorKind::Retry: return "Retry";
    case ErrorKind::NextSource: return "NextSource";
    case ErrorKind::Stop: return "Stop";
    case ErrorKind::Other: return "Other";
  }
  return "?";
}

struct KindCase {
  const char* name;
  Error err;
  ErrorKind kind;
  std::string msg;
  std::vector<Error> is = {};
  std::vector<Error> isNot = {};
};

}  // namespace

TEST(ErrorKind, ReadFromTheOutsideIn) {
  static const Error noSize = Error::sentinel("no size");
  const Error plain = Error::make("disk full");
  const Error notAKind = Error::make("just another error");
  std::vector<KindCase> cases = {
      {"no error", Error(), ErrorKind::None, ""},
      {"error of no kind", plain, ErrorKind::Other, "disk full", {plain}, {errRetry(), errStop()}},
      {"retry sentinel", errRetry(), ErrorKind::Retry, errRetry().message(), {errRetry()}},
      {"next-source sentinel", errNextSource(), ErrorKind::NextSource, errNextSource().message()},
      {"stop sentinel", errStop(), ErrorKind::Stop, errStop().message()},
      {"sentinel wrapped with %w",
       errorf("GET %s: %w", "http://x/", errRetry()),
       ErrorKind::Retry,
       "GET http://x/: " + errRetry().message(),
       {errRetry()},
       {errStop()}},
      {"tagged plain error",
       withKind(plain, errStop()),
       ErrorKind::Stop,
       "disk full",
       {plain, errStop()},
       {errRetry(), errNextSource()}},
      {"tagged sentinel keeps its own identity",
       withKind(noSize, errNextSource()),
       ErrorKind::NextSource,
       "no size",
       {noSize, errNextSource()},
       {errRetry()}},
      {"tag seen through later wrapping",
       Error::wrap("models", errorf("download: %w", withKind(plain, errRetry()))),
       ErrorKind::Retry,
       "models: download: disk full",
       {plain, errRetry()}},
      {"outer tag wins over inner tag",
       withKind(withKind(plain, errRetry()), errStop()),
       ErrorKind::Stop,
       "disk full",
       {plain, errRetry(), errStop()}},
      {"outer tag wins over wrapped sentinel",
       withKind(Error::wrap("fetch", errStop()), errRetry()),
       ErrorKind::Retry,
       "fetch: " + errStop().message(),
       {errStop(), errRetry()}},
      {"tag that is no kind",
       withKind(plain, notAKind),
       ErrorKind::Other,
       "disk full",
       {plain, notAKind},
       {errRetry()}},
      {"kind behind a tag that is no kind",
       withKind(withKind(plain, errNextSource()), notAKind),
       ErrorKind::NextSource,
       "disk full",
       {notAKind, errNextSource()}},
      {"tag whose own chain holds a kind",
       withKind(plain, Error::wrap("why", errStop())),
       ErrorKind::Stop,
       "disk full",
       {plain, errStop()}},
      {"no error stays no error", withKind(Error(), errRetry()), ErrorKind::None, "", {}, {errRetry()}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(kindName(kindOf(c.err)), kindName(c.kind));
    EXPECT_EQ(c.err.message(), c.msg);
    for (auto& t : c.is) EXPECT_TRUE(c.err.is(t)) << "is " << t.message();
    for (auto& t : c.isNot) EXPECT_FALSE(c.err.is(t)) << "is not " << t.message();
  }
}

TEST(ErrorKind, TaggingLeavesTheOriginalAlone) {
  const Error plain = Error::make("cut short");
  Error tagged = withKind(plain, errRetry());
  EXPECT_FALSE(plain.is(errRetry()));
  EXPECT_EQ(kindOf(plain), ErrorKind::Other);
  EXPECT_FALSE(tagged == plain);  // a new error of its own identity
  EXPECT_TRUE(tagged.unwrap() == plain);
  EXPECT_TRUE(withKind(plain, Error()) == plain);  // no kind: nothing to add
  // the sentinels are distinct and stable
  EXPECT_TRUE(errRetry() == errRetry());
  EXPECT_FALSE(errRetry().is(errNextSource()));
  EXPECT_FALSE(errNextSource().is(errStop()));
  EXPECT_FALSE(errStop().is(errRetry()));
}
