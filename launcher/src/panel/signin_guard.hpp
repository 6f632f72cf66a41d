#pragma once
// What the panel keeps about the chat's sign-ins that pass its proxy. Open WebUI limits failed
// sign-ins per e-mail only, counting every try, so one device on the network could keep the owner
// out; here each caller (an address, an IPv6 network of /64) has its own, smaller allowance, and the
// tries of callers but this machine for one e-mail stay below the chat's own count, so the PC always
// has tries left and a device trying one account never holds up another's. Ending a sign-in is the
// chat server's own (its Redis keeps the ended tokens): nothing here reads a token.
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
    size_t callersKept = 4096, emailsKept = 4096;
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
 private:
  Clock& clock_;
  Limits limits_;
  std::mutex mu_;
  std::map<std::string, std::deque<int64_t>> failures_;  // caller -> times of its failures (s)
  std::map<std::string, std::deque<int64_t>> emailTries_;  // e-mail -> times of other callers' tries (s)
};

// The e-mail as Open WebUI counts it (Python's lower()): ASCII letters lowered, the two characters whose
// lower case holds an ASCII letter (KELVIN SIGN, I WITH DOT ABOVE) folded to it, and every other
// non-ASCII character one mark, so spellings the chat counts as one are one here too.
std::string signInEmailKey(const std::string& email);

}  // namespace tavro
