#pragma once
// What the panel keeps about the chat's sign-ins that pass its proxy. Open WebUI limits failed
// sign-ins per e-mail only, so one device on the network could keep the owner out; here each
// caller's address has its own, smaller allowance. And Open WebUI ends no token on a sign-out or a
// new password without a Redis server, so the panel, the chat's one door, ends them itself: a token
// signed out, or issued to its account before the password changed, is refused from then on.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "tavro/clock.hpp"

namespace tavro {

class SignInGuard {
 public:
  struct Limits {
    size_t failures = 5;                     // failed sign-ins a caller may make in one window
    std::chrono::seconds window{180};        // Open WebUI's own window for its per-e-mail limit
    size_t callersKept = 4096, endedKept = 4096;
  };
  explicit SignInGuard(Clock& clock) : SignInGuard(clock, Limits{}) {}
  SignInGuard(Clock& clock, Limits limits) : clock_(clock), limits_(limits) {}

  // Before a sign-in is passed on: whether this caller has used up its failures.
  bool limited(const std::string& address);
  // A sign-in's answer: anything but a success counts against the caller.
  void signInAnswered(const std::string& address, int status);
  // A sign-out the chat server took: the token is no sign-in any more.
  void signedOut(const std::string& token);
  // A password change the chat server took for the token's account: every token of the account
  // issued until now is ended.
  void passwordChanged(const std::string& token);
  // Whether the token was ended by one of the above.
  bool ended(const std::string& token);

 private:
  Clock& clock_;
  Limits limits_;
  std::mutex mu_;
  std::map<std::string, std::deque<int64_t>> failures_;  // address -> times of its failures (s)
  std::map<std::string, int64_t> endedTokens_;           // token -> when it would expire anyway
  std::map<std::string, int64_t> passwordAt_;            // account id -> when its password changed
};

// The claims of an Open WebUI token that the guard reads (without checking the signature: the chat
// server checks that, and a token it refuses opens nothing anyway). Zero or empty when absent.
struct TokenClaims {
  std::string id;
  int64_t issued = 0, expires = 0;
};
TokenClaims tokenClaims(const std::string& token);

}  // namespace tavro
