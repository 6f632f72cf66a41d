#include "panel/signin_guard.hpp"

#include <algorithm>

#include "panel/peers.hpp"
#include "tavro/strings.hpp"

namespace tavro {

namespace {

int64_t seconds(Clock& c) {
  return std::chrono::duration_cast<std::chrono::seconds>(c.now().time_since_epoch()).count();
}

// A time window of tries: those older than the window go, the rest stay in order.
void expire(std::deque<int64_t>& times, int64_t now, std::chrono::seconds window) {
  while (!times.empty() && now - times.front() >= window.count()) times.pop_front();
}

}  // namespace

std::string signInEmailKey(const std::string& email) {
  std::string out;
  for (size_t i = 0; i < email.size();) {
    unsigned char c = static_cast<unsigned char>(email[i]);
    if (c < 0x80) {
      out += static_cast<char>(std::tolower(c));
      ++i;
      continue;
    }
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    std::string_view ch(email.data() + i, std::min(len, email.size() - i));
    if (ch == "\xE2\x84\xAA") out += 'k';           // KELVIN SIGN
    else if (ch == "\xC4\xB0") out += "i\x01";      // I WITH DOT ABOVE: "i" and a combining dot
    else out += '\x01';
    i += ch.size();
  }
  return out;
}

SignInGuard::Admission SignInGuard::admit(const std::string& address, bool local, const std::string& email) {
  int64_t now = seconds(clock_);
  std::string caller = deviceKey(address);
  std::lock_guard l(mu_);
  auto it = failures_.find(caller);
  if (it != failures_.end()) {
    expire(it->second, now, limits_.window);
    if (it->second.size() >= limits_.failures) return Admission::callerLimited;
  }
  if (!local) {
    std::string key = signInEmailKey(email);
    if (!emailTries_.count(key) && emailTries_.size() >= limits_.emailsKept) {
      for (auto e = emailTries_.begin(); e != emailTries_.end();) {
        expire(e->second, now, limits_.emailWindow);
        e = e->second.empty() ? emailTries_.erase(e) : std::next(e);
      }
      // still full: a new e-mail waits, the count of one being tried is never dropped for it
      if (emailTries_.size() >= limits_.emailsKept) return Admission::networkLimited;
    }
    auto& tries = emailTries_[key];
    expire(tries, now, limits_.emailWindow);
    if (tries.size() >= limits_.emailTries) return Admission::networkLimited;
    tries.push_back(now);
  }
  if (it == failures_.end() && failures_.size() >= limits_.callersKept) {
    // full: callers whose failures are all old go first, else the one that failed longest ago
    std::erase_if(failures_, [&](const auto& e) {
      return e.second.empty() || now - e.second.back() >= limits_.window.count();
    });
    if (failures_.size() >= limits_.callersKept)
      failures_.erase(std::min_element(failures_.begin(), failures_.end(), [](const auto& x, const auto& y) {
        return x.second.back() < y.second.back();
      }));
  }
  failures_[caller].push_back(now);
  return Admission::go;
}

void SignInGuard::signInAnswered(const std::string& address, int status) {
  if (status != 200) return;
  std::lock_guard l(mu_);
  auto it = failures_.find(deviceKey(address));
  if (it == failures_.end()) return;
  if (!it->second.empty()) it->second.pop_back();
  if (it->second.empty()) failures_.erase(it);
}

}  // namespace tavro
