/*
 * Drives the sign-in limiter on a fake clock, so its windows are checked to the second without
 * waiting. A try takes two calls: admit counts it and says whether it may go on, and
 * signInAnswered later reports the HTTP status for the same address. Two limits are exercised: a
 * device's own failures, and the tries for one email from the whole network, which callers
 * admitted with the flag true get past. The last two tests check the keys under which emails and
 * addresses are counted.
 */
#include "panel/signin_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panel/peers.hpp"
#include "tavro/clock.hpp"

using namespace tavro;
using namespace std::chrono_literals;

using Admission = SignInGuard::Admission;

TEST(SignInGuard, OneDeviceUsesUpOnlyItsOwnFailedSignIns) {
  FakeClock clock;
  SignInGuard g(clock);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(g.admit("192.168.1.50", false, "admin@localhost"), Admission::go) << i;
    // A 400 leaves the try on the device's count, so after five of them the sixth admit is
    // refused.
    g.signInAnswered("192.168.1.50", 400);
  }
  EXPECT_EQ(g.admit("192.168.1.50", false, "admin@localhost"), Admission::callerLimited) << "five failures in three minutes are its allowance";
  EXPECT_EQ(g.admit("127.0.0.1", true, "admin@localhost"), Admission::go) << "the owner at the PC signs in all the same";
  g.signInAnswered("127.0.0.1", 200);
  EXPECT_EQ(g.admit("127.0.0.1", true, "admin@localhost"), Admission::go);
  // All five failures fell at second 0: at 179 s they still hold, and at 180 s, the exact end of
  // the window, they are gone.
  clock.advance(179s);
  EXPECT_EQ(g.admit("192.168.1.50", false, "admin@localhost"), Admission::callerLimited);
  clock.advance(1s);
  EXPECT_EQ(g.admit("192.168.1.50", false, "admin@localhost"), Admission::go) << "the window has passed";
}

TEST(SignInGuard, TriesSentAtOnceCountBeforeTheirAnswers) {
  FakeClock clock;
  SignInGuard g(clock);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g.admit("10.0.0.7", true, "admin@localhost"), Admission::go) << i;
  EXPECT_EQ(g.admit("10.0.0.7", true, "admin@localhost"), Admission::callerLimited) << "none answered yet";
  // Open tries count as failures until answered. The 200 brings the five down to four, so one more
  // fits.
  g.signInAnswered("10.0.0.7", 200);
  EXPECT_EQ(g.admit("10.0.0.7", true, "admin@localhost"), Admission::go) << "a success takes its try back";
}

TEST(SignInGuard, OtherDevicesTogetherLeaveThisMachineAndOtherAccountsTries) {
  FakeClock clock;
  SignInGuard g(clock);
  // fresh addresses each time, as a device on the network may take
  for (int i = 0; i < 10; ++i) {
    // Counted apart, the two spellings would reach five tries each and the eleventh call below
    // would still go through.
    std::string email = i % 2 ? "admin@localhost" : "ADMIN@LocalHost";  // the chat counts them as one
    EXPECT_EQ(g.admit("192.168.1." + std::to_string(i), false, email), Admission::go) << i;
    g.signInAnswered("192.168.1." + std::to_string(i), i % 2 ? 200 : 400);  // successes count too: the chat counts them
  }
  EXPECT_EQ(g.admit("192.168.1.99", false, "admin@localhost"), Admission::networkLimited);
  EXPECT_EQ(g.admit("127.0.0.1", true, "admin@localhost"), Admission::go);
  EXPECT_EQ(g.admit("192.168.1.98", false, "alice@example.com"), Admission::go) << "another account is not held up";
  clock.advance(239s);
  EXPECT_EQ(g.admit("192.168.1.99", false, "admin@localhost"), Admission::networkLimited) << "the chat server still counts them";
  clock.advance(1s);
  EXPECT_EQ(g.admit("192.168.1.99", false, "admin@localhost"), Admission::go);
}

TEST(SignInGuard, MadeUpEmailsNeverPushOutTheCountOfOneBeingTried) {
  FakeClock clock;
  SignInGuard::Limits limits;
  limits.emailsKept = 4;
  // High enough that the device limit cannot answer first and hide the email limit, which is the
  // one under test.
  limits.failures = 1000;
  SignInGuard g(clock, limits);
  for (int i = 0; i < 10; ++i) g.admit("192.168.1.7", false, "admin@localhost");
  for (int i = 0; i < 20; ++i) g.admit("192.168.1.8", false, "x" + std::to_string(i) + "@example.com");
  // Twenty invented emails compete for four places, yet the count of ten must survive them.
  EXPECT_EQ(g.admit("192.168.1.9", false, "admin@localhost"), Admission::networkLimited);
  clock.advance(240s);
  EXPECT_EQ(g.admit("192.168.1.9", false, "bob@example.com"), Admission::go) << "old counts make room";
}

TEST(SignInGuard, EmailsAreCountedAsTheChatLowersThem) {
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"Admin@LOCALHOST", "admin@localhost", true},
      {"\xE2\x84\xAA" "ate@example.com", "kate@example.com", true},  // KELVIN SIGN lowers to "k"
      {"\xC4\xB0ris@example.com", "i\xCC\x87ris@example.com", true},  // I WITH DOT ABOVE: "i" and a dot
      {"\xC3\x89lise@example.com", "\xC3\xA9lise@example.com", true},  // É and é
      {"alice@example.com", "alicf@example.com", false},
      {"\xC3\xA9@example.com", "e@example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(signInEmailKey(c.a) == signInEmailKey(c.b), c.same) << c.a << " " << c.b;
}

TEST(SignInGuard, AnIPv6DeviceIsItsNetwork) {
  struct Case {
    std::string address, caller;
  } cases[] = {
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"::ffff:192.168.1.5", "192.168.1.5"},
      {"192.168.1.5", "192.168.1.5"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(deviceKey(c.address), c.caller) << c.address;
  FakeClock clock;
  SignInGuard g(clock);
  // Addresses ending in 1 to 5 share one /64 and so use up one allowance together; the
  // neighbouring network below still has its own.
  for (int i = 0; i < 5; ++i) g.admit("2001:db8:1:2::" + std::to_string(i + 1), true, "admin@localhost");
  EXPECT_EQ(g.admit("2001:db8:1:2:ffff::9", true, "admin@localhost"), Admission::callerLimited);
  EXPECT_EQ(g.admit("2001:db8:1:3::1", true, "admin@localhost"), Admission::go);
}
