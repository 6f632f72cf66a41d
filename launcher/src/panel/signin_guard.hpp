#pragma once
// What the panel keeps about the chat's sign-ins that pass its proxy. Open WebUI limits failed
// sign-ins per e-mail only, counting every try, so one device on the network could keep the owner
// out; here each caller (an address, an IPv6 network of /64) has its own, smaller allowance, and the
// tries of callers but this machine for one e-mail stay below the chat's own count, so the PC always
// has tries left and a device trying one account never holds up another's. And Open WebUI ends no token on a sign-out or a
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
    // Open WebUI takes 15 tries per e-mail and, counting in whole minutes, remembers them up to 4
    size_t emailTries = 10;
    std::chrono::seconds emailWindow{240};
    size_t callersKept = 4096, emailsKept = 4096, endedKept = 4096;
  };
  explicit SignInGuard(Clock& clock) : SignInGuard(clock, Limits{}) {}
  SignInGuard(Clock& clock, Limits limits) : clock_(clock), limits_(limits) {}

  // Before a sign-in is passed on: whether it may go (it then counts as a failure until its answer
  // says otherwise, so tries sent at once count too). local: the caller is this machine; email: the
  // one the sign-in names, as its body says it.
  enum class Admission { go, callerLimited, networkLimited };
  Admission admit(const std::string& address, bool local, const std::string& email);
  // A sign-in's answer: a success takes back what its admission counted against the caller.
  void signInAnswered(const std::string& address, int status);
  // A sign-out the chat server took: the token is no sign-in any more. The chat answers a sign-out
  // whatever it carries, so a token it has not shown to be a sign-in (confirmed false) is kept apart
  // until signInConfirmed, and made-up ones never push out the record of real ones.
  void signedOut(const std::string& token, bool confirmed);
  void signInConfirmed(const std::string& token);
  // A password change the chat server took for the token's account: every token of the account
  // issued until now is ended.
  void passwordChanged(const std::string& token);
  // Whether the token was ended by one of the above.
  bool ended(const std::string& token);

 private:
  Clock& clock_;
  Limits limits_;
  std::mutex mu_;
  std::map<std::string, std::deque<int64_t>> failures_;  // caller -> times of its failures (s)
  std::map<std::string, std::deque<int64_t>> emailTries_;  // e-mail -> times of other callers' tries (s)
  std::map<std::string, int64_t> endedTokens_;           // token -> when it would expire anyway
  std::map<std::string, int64_t> unconfirmed_;           // the same, for tokens not shown to be sign-ins
  std::map<std::string, int64_t> passwordAt_;            // account id -> when its password changed
};

// The claims of an Open WebUI token that the guard reads (without checking the signature: the chat
// server checks that, and a token it refuses opens nothing anyway). Zero or empty when absent.
struct TokenClaims {
  std::string id;
  int64_t issued = 0, expires = 0;
};
TokenClaims tokenClaims(const std::string& token);

// Whom a caller's allowance belongs to: its address, or for IPv6 its /64, which one device fills
// with as many addresses as it likes.
std::string signInCaller(const std::string& address);

// The e-mail as Open WebUI counts it (Python's lower()): ASCII letters lowered, the two characters whose
// lower case holds an ASCII letter (KELVIN SIGN, I WITH DOT ABOVE) folded to it, and every other
// non-ASCII character one mark, so spellings the chat counts as one are one here too.
std::string signInEmailKey(const std::string& email);

}  // namespace tavro
