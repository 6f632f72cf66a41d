#include "panel/signin_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavro/json.hpp"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

int64_t secondsOf(FakeClock& c) { return std::chrono::duration_cast<std::chrono::seconds>(c.now().time_since_epoch()).count(); }

std::string b64url(const std::string& s) {
  static const char* tab = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < s.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(s[i]) << 16;
    if (i + 1 < s.size()) v |= static_cast<unsigned char>(s[i + 1]) << 8;
    if (i + 2 < s.size()) v |= static_cast<unsigned char>(s[i + 2]);
    out += tab[(v >> 18) & 63];
    out += tab[(v >> 12) & 63];
    if (i + 1 < s.size()) out += tab[(v >> 6) & 63];
    if (i + 2 < s.size()) out += tab[v & 63];
  }
  return out;
}

// A token shaped as Open WebUI signs them (the signature is the chat server's to check).
std::string token(const std::string& id, int64_t issued, int64_t expires) {
  json claims{{"id", id}, {"iat", issued}, {"jti", id + std::to_string(issued)}};
  if (expires) claims["exp"] = expires;
  return b64url(R"({"alg":"HS256","typ":"JWT"})") + "." + b64url(claims.dump()) + ".c2lnbmF0dXJl";
}

}  // namespace

using Admission = SignInGuard::Admission;

TEST(SignInGuard, OneDeviceUsesUpOnlyItsOwnFailedSignIns) {
  FakeClock clock;
  SignInGuard g(clock);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(g.admit("192.168.1.50", false), Admission::go) << i;
    g.signInAnswered("192.168.1.50", 400);
  }
  EXPECT_EQ(g.admit("192.168.1.50", false), Admission::callerLimited) << "five failures in three minutes are its allowance";
  EXPECT_EQ(g.admit("127.0.0.1", true), Admission::go) << "the owner at the PC signs in all the same";
  g.signInAnswered("127.0.0.1", 200);
  EXPECT_EQ(g.admit("127.0.0.1", true), Admission::go);
  clock.advance(179s);
  EXPECT_EQ(g.admit("192.168.1.50", false), Admission::callerLimited);
  clock.advance(1s);
  EXPECT_EQ(g.admit("192.168.1.50", false), Admission::go) << "the window has passed";
}

TEST(SignInGuard, TriesSentAtOnceCountBeforeTheirAnswers) {
  FakeClock clock;
  SignInGuard g(clock);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g.admit("10.0.0.7", true), Admission::go) << i;
  EXPECT_EQ(g.admit("10.0.0.7", true), Admission::callerLimited) << "none answered yet";
  g.signInAnswered("10.0.0.7", 200);
  EXPECT_EQ(g.admit("10.0.0.7", true), Admission::go) << "a success takes its try back";
}

TEST(SignInGuard, OtherDevicesTogetherLeaveThisMachineTries) {
  FakeClock clock;
  SignInGuard g(clock);
  // fresh addresses each time, as a device on the network may take
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(g.admit("192.168.1." + std::to_string(i), false), Admission::go) << i;
    g.signInAnswered("192.168.1." + std::to_string(i), i % 2 ? 200 : 400);  // successes count too: the chat counts them
  }
  EXPECT_EQ(g.admit("192.168.1.99", false), Admission::networkLimited);
  EXPECT_EQ(g.admit("127.0.0.1", true), Admission::go);
  clock.advance(239s);
  EXPECT_EQ(g.admit("192.168.1.99", false), Admission::networkLimited) << "the chat server still counts them";
  clock.advance(1s);
  EXPECT_EQ(g.admit("192.168.1.99", false), Admission::go);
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
  for (const auto& c : cases) EXPECT_EQ(signInCaller(c.address), c.caller) << c.address;
  FakeClock clock;
  SignInGuard g(clock);
  for (int i = 0; i < 5; ++i) g.admit("2001:db8:1:2::" + std::to_string(i + 1), true);
  EXPECT_EQ(g.admit("2001:db8:1:2:ffff::9", true), Admission::callerLimited);
  EXPECT_EQ(g.admit("2001:db8:1:3::1", true), Admission::go);
}

TEST(SignInGuard, ASignedOutTokenAndTokensIssuedBeforeANewPasswordAreEnded) {
  FakeClock clock;
  SignInGuard g(clock);
  int64_t now = secondsOf(clock);
  std::string alice = token("alice", now - 100, now + 3600), again = token("alice", now - 50, now + 3600),
              bob = token("bob", now - 100, now + 3600);
  g.signedOut(alice);
  EXPECT_TRUE(g.ended(alice));
  EXPECT_FALSE(g.ended(again)) << "another sign-in of hers stays";
  EXPECT_FALSE(g.ended(bob));

  g.passwordChanged(bob);
  EXPECT_TRUE(g.ended(bob));
  EXPECT_TRUE(g.ended(token("bob", now - 5000, 0))) << "every older sign-in of his, one with no expiry too";
  EXPECT_FALSE(g.ended(again));
  clock.advance(2s);
  EXPECT_FALSE(g.ended(token("bob", secondsOf(clock), secondsOf(clock) + 3600))) << "his sign-in with the new password";
  EXPECT_FALSE(g.ended("not-a-token")) << "what no chat server issued is the chat server's to refuse";

  clock.advance(3600s);
  EXPECT_FALSE(g.ended(alice)) << "forgotten once it has expired anyway: the chat server refuses it itself";
}

TEST(SignInGuard, ClaimsAreReadFromTheTokensMiddlePart) {
  TokenClaims c = tokenClaims(token("u-1", 1700000000, 1700003600));
  EXPECT_EQ(c.id, "u-1");
  EXPECT_EQ(c.issued, 1700000000);
  EXPECT_EQ(c.expires, 1700003600);
  for (std::string bad : std::vector<std::string>{"", "sk-abc", "a.b", "a.!!!.c", "a." + b64url("[1]") + ".c"})
    EXPECT_TRUE(tokenClaims(bad).id.empty()) << bad;
}
