/*
 * Checks which identities an error answers to once it has been tagged by withKind, wrapped, or
 * both. A table pairs each error with its message and with the errors it must and must not match,
 * and one loop tests every row. A tag adds an identity that is() finds while the message stays as
 * it was.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavro/error.hpp"
#include "tavro/fmt.hpp"

using namespace tavro;

namespace {

// Kinds as the code base makes them: sentinels a caller tags errors with.
const Error& timedOut() {
  // The static makes the sentinel once, so each call returns the same identity. A sentinel made
  // anew per call would match none of the errors tagged earlier, even with equal text.
  static const Error e = Error::sentinel("timed out");
  return e;
}
const Error& badRequest() {
  static const Error e = Error::sentinel("bad request");
  return e;
}
const Error& unreadable() {
  static const Error e = Error::sentinel("unreadable");
  return e;
}

struct KindCase {
  const char* name;
  Error err;
  std::string msg;
  // Both lists default to empty, so a row can leave out the checks it does not need.
  std::vector<Error> is = {};
  std::vector<Error> isNot = {};
};

}  // namespace

TEST(ErrorKind, IdentitiesSeenThroughTagsAndWrapping) {
  static const Error noSize = Error::sentinel("no size");
  // One object serves the rows and their lists, because is() is asked about this very error and
  // not about its text.
  const Error plain = Error::make("disk full");
  std::vector<KindCase> cases = {
      {"no error", Error(), ""},
      {"error of no kind", plain, "disk full", {plain}, {timedOut(), badRequest()}},
      {"sentinel itself", timedOut(), timedOut().message(), {timedOut()}, {badRequest()}},
      {"sentinel wrapped with %w",
       errorf("GET %s: %w", "http://x/", timedOut()),
       "GET http://x/: " + timedOut().message(),
       {timedOut()},
       {badRequest()}},
      {"tagged plain error", withKind(plain, badRequest()), "disk full", {plain, badRequest()}, {timedOut(), unreadable()}},
      {"tagged sentinel keeps its own identity",
       withKind(noSize, unreadable()),
       "no size",
       {noSize, unreadable()},
       {timedOut()}},
      {"tag seen through later wrapping",
       Error::wrap("models", errorf("download: %w", withKind(plain, timedOut()))),
       "models: download: disk full",
       {plain, timedOut()}},
      {"two tags both hold",
       withKind(withKind(plain, timedOut()), badRequest()),
       "disk full",
       {plain, timedOut(), badRequest()},
       {unreadable()}},
      {"tag over a wrapped sentinel",
       withKind(Error::wrap("fetch", badRequest()), timedOut()),
       "fetch: " + badRequest().message(),
       {badRequest(), timedOut()}},
      {"tag whose own chain holds a sentinel",
       withKind(plain, Error::wrap("why", badRequest())),
       "disk full",
       {plain, badRequest()},
       {timedOut()}},
      {"no error stays no error", withKind(Error(), timedOut()), "", {}, {timedOut()}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty msg marks a row without an error, so this table cannot hold an error whose message
    // is empty.
    EXPECT_EQ(c.err.ok(), c.msg.empty());
    EXPECT_EQ(c.err.message(), c.msg);
    for (auto& t : c.is) EXPECT_TRUE(c.err.is(t)) << "is " << t.message();
    for (auto& t : c.isNot) EXPECT_FALSE(c.err.is(t)) << "is not " << t.message();
  }
}

TEST(ErrorKind, TaggingLeavesTheOriginalAlone) {
  const Error plain = Error::make("cut short");
  Error tagged = withKind(plain, timedOut());
  EXPECT_FALSE(plain.is(timedOut()));
  EXPECT_FALSE(tagged == plain);  // a new error of its own identity
  // One unwrap() takes off the tag and gives back the original, identity included.
  EXPECT_TRUE(tagged.unwrap() == plain);
  EXPECT_TRUE(withKind(plain, Error()) == plain);  // no kind: nothing to add
  // sentinels are distinct and stable
  EXPECT_TRUE(timedOut() == timedOut());
  EXPECT_FALSE(timedOut().is(badRequest()));
}
