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
    EXPECT_EQ(g.admit("192.168.1.50", false, "admin@localhost"), Admission::go) << i;
    g.signInAnswered("192.168.1.50", 400);
  }
  EXPECT_EQ(g.admit("192.168.1.50", false, "admin@localhost"), Admission::callerLimited) << "five failures in three minutes are its allowance";
  EXPECT_EQ(g.admit("127.0.0.1", true, "admin@localhost"), Admission::go) << "the owner at the PC signs in all the same";
  g.signInAnswered("127.0.0.1", 200);
  EXPECT_EQ(g.admit("127.0.0.1", true, "admin@localhost"), Admission::go);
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
  g.signInAnswered("10.0.0.7", 200);
  EXPECT_EQ(g.admit("10.0.0.7", true, "admin@localhost"), Admission::go) << "a success takes its try back";
}

TEST(SignInGuard, OtherDevicesTogetherLeaveThisMachineAndOtherAccountsTries) {
  FakeClock clock;
  SignInGuard g(clock);
  // fresh addresses each time, as a device on the network may take
  for (int i = 0; i < 10; ++i) {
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
  limits.failures = 1000;
  SignInGuard g(clock, limits);
  for (int i = 0; i < 10; ++i) g.admit("192.168.1.7", false, "admin@localhost");
  for (int i = 0; i < 20; ++i) g.admit("192.168.1.8", false, "x" + std::to_string(i) + "@example.com");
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
  for (const auto& c : cases) EXPECT_EQ(signInCaller(c.address), c.caller) << c.address;
  FakeClock clock;
  SignInGuard g(clock);
  for (int i = 0; i < 5; ++i) g.admit("2001:db8:1:2::" + std::to_string(i + 1), true, "admin@localhost");
  EXPECT_EQ(g.admit("2001:db8:1:2:ffff::9", true, "admin@localhost"), Admission::callerLimited);
  EXPECT_EQ(g.admit("2001:db8:1:3::1", true, "admin@localhost"), Admission::go);
}

TEST(SignInGuard, ASignedOutTokenAndTokensIssuedBeforeANewPasswordAreEnded) {
  FakeClock clock;
  SignInGuard g(clock);
  int64_t now = secondsOf(clock);
  std::string alice = token("alice", now - 100, now + 3600), again = token("alice", now - 50, now + 3600),
              bob = token("bob", now - 100, now + 3600);
  g.signedOut(alice, true);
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

TEST(SignInGuard, MadeUpSignOutsNeverPushOutARealOne) {
  FakeClock clock;
  SignInGuard::Limits limits;
  limits.endedKept = 8;
  SignInGuard g(clock, limits);
  int64_t now = secondsOf(clock);
  std::string admin = token("admin", now - 100, now + 60), pending = token("bob", now - 10, now + 3600);
  g.signedOut(admin, true);
  g.signedOut(pending, false);
  // made-up tokens, each expiring later than hers
  for (int i = 0; i < 1400; ++i) g.signedOut(token("x" + std::to_string(i), now, now + 7 * 24 * 3600), false);
  EXPECT_TRUE(g.ended(admin)) << "a confirmed sign-out is kept whatever else comes";
  EXPECT_TRUE(g.ended(token("x1399", now, now + 7 * 24 * 3600))) << "an unconfirmed one is ended while it is kept";
  g.signedOut(pending, false);
  g.signInConfirmed(pending);
  for (int i = 0; i < 100; ++i) g.signedOut(token("y" + std::to_string(i), now, now + 7 * 24 * 3600), false);
  EXPECT_TRUE(g.ended(pending)) << "once the chat showed it was a sign-in";
}

TEST(SignInGuard, AnEndedSignInStaysEndedHoweverItsSignatureIsSpelt) {
  FakeClock clock;
  SignInGuard g(clock);
  int64_t now = secondsOf(clock);
  std::string admin = token("admin", now - 100, now + 3600), other = token("admin", now - 50, now + 3600);
  g.signedOut(admin + "==", true);
  // the chat's JWT reader takes each of these as her token: its signature decoded past padding and stray characters
  for (std::string spelt : {admin, admin + "=", admin + "!!!!"})
    EXPECT_TRUE(g.ended(spelt)) << spelt;
  EXPECT_FALSE(g.ended(other)) << "another sign-in of hers signs other claims";
  g.signedOut(other + "x", false);
  g.signInConfirmed(other);
  EXPECT_TRUE(g.ended(other));
  clock.advance(3601s);
  EXPECT_FALSE(g.ended(admin)) << "kept until the expiry it was written with";
}

TEST(SignInGuard, ClaimsAreReadFromTheTokensMiddlePart) {
  TokenClaims c = tokenClaims(token("u-1", 1700000000, 1700003600));
  EXPECT_EQ(c.id, "u-1");
  EXPECT_EQ(c.issued, 1700000000);
  EXPECT_EQ(c.expires, 1700003600);
  for (std::string bad : std::vector<std::string>{"", "sk-abc", "a.b", "a.!!!.c", "a." + b64url("[1]") + ".c"})
    EXPECT_TRUE(tokenClaims(bad).id.empty()) << bad;
  // times no clock holds read as absent, not cast past what an integer holds
  TokenClaims huge = tokenClaims("a." + b64url(R"({"id":"u","iat":1e300,"exp":-1e300})") + ".c");
  EXPECT_EQ(huge.id, "u");
  EXPECT_EQ(huge.issued, 0);
  EXPECT_EQ(huge.expires, 0);
}

// The chat server's JWT reader decodes the signature as Python's base64 does: padding after it, "+"/"/"
// for "-"/"_" and the last character's unused bits change nothing. The signed part is what names it.
TEST(SignInGuard, AnEndedTokenStaysEndedHoweverItsSignatureIsSpelled) {
  FakeClock clock;
  SignInGuard g(clock);
  int64_t now = secondsOf(clock);
  std::string head = b64url(R"({"alg":"HS256","typ":"JWT"})") + "." + b64url(R"({"id":"alice","exp":)" +
                                                                              std::to_string(now + 3600) + "}");
  std::string signed_ = head + ".ab-c_d", unconfirmed = token("bob", now, now + 3600);
  g.signedOut(signed_, true);
  g.signedOut(unconfirmed, false);
  for (std::string spelling : {signed_ + "=", signed_ + "==", head + ".ab+c/d", head + ".ab-c_e"})
    EXPECT_TRUE(g.ended(spelling)) << spelling;
  EXPECT_TRUE(g.ended(unconfirmed + "="));
  EXPECT_FALSE(g.ended(head + "x.ab-c_d")) << "another signed part is another token";
  EXPECT_FALSE(g.ended("sk-abc=")) << "a key is not a JWT";
}
