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

TEST(SignInGuard, OneDeviceUsesUpOnlyItsOwnFailedSignIns) {
  FakeClock clock;
  SignInGuard g(clock);
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(g.limited("192.168.1.50")) << i;
    g.signInAnswered("192.168.1.50", 400);
  }
  EXPECT_TRUE(g.limited("192.168.1.50")) << "five failures in three minutes are its allowance";
  EXPECT_FALSE(g.limited("127.0.0.1")) << "the owner at the PC signs in all the same";
  g.signInAnswered("127.0.0.1", 200);
  EXPECT_FALSE(g.limited("127.0.0.1"));
  clock.advance(179s);
  EXPECT_TRUE(g.limited("192.168.1.50"));
  clock.advance(1s);
  EXPECT_FALSE(g.limited("192.168.1.50")) << "the window has passed";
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
