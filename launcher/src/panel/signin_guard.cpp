#include "panel/signin_guard.hpp"

#include <algorithm>

#include "tavro/asio.hpp"
#include "tavro/json.hpp"
#include "tavro/strings.hpp"

namespace tavro {

namespace {

// A token Open WebUI issues lives this long (JWT_EXPIRES_IN as the launcher sets it); one that says
// no expiry is forgotten after that too.
constexpr int64_t kTokenLife = 7 * 24 * 3600;

int64_t seconds(Clock& c) {
  return std::chrono::duration_cast<std::chrono::seconds>(c.now().time_since_epoch()).count();
}

int64_t whole(const json& claims, const char* key) {
  const json* v = jfind(claims, key);
  auto n = v ? jwhole<int64_t>(*v) : std::nullopt;
  return n ? *n : 0;
}

// A time window of tries: those older than the window go, the rest stay in order.
void expire(std::deque<int64_t>& times, int64_t now, std::chrono::seconds window) {
  while (!times.empty() && now - times.front() >= window.count()) times.pop_front();
}

// What names a sign-in in the record: a JWT's signed part. The chat server decodes the signature
// loosely (padding after it, "+" for "-", the last character's spare bits), so many spellings of one
// signature pass its check, and only this part is the same in all of them.
std::string recordKey(const std::string& token) {
  size_t last = token.rfind('.');
  return last == std::string::npos || token.find('.') == last ? token : token.substr(0, last);
}

}  // namespace

TokenClaims tokenClaims(const std::string& token) {
  TokenClaims out;
  size_t a = token.find('.'), b = a == std::string::npos ? a : token.find('.', a + 1);
  if (b == std::string::npos || b - a - 1 > 4096) return out;
  // base64url without padding, as JWTs write it
  std::string part = token.substr(a + 1, b - a - 1);
  std::replace(part.begin(), part.end(), '-', '+');
  std::replace(part.begin(), part.end(), '_', '/');
  part.append((4 - part.size() % 4) % 4, '=');
  std::string text;
  if (!base64Decode(part, text)) return out;
  auto j = parseJSON(text);
  if (j.err || !j.value.is_object()) return out;
  out.id = jstr(j.value, "id");
  out.issued = whole(j.value, "iat");
  out.expires = whole(j.value, "exp");
  return out;
}

std::string signInCaller(const std::string& address) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(address, ec);
  if (ec || !a.is_v6()) return address;
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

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
  std::string caller = signInCaller(address);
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
  auto it = failures_.find(signInCaller(address));
  if (it == failures_.end()) return;
  if (!it->second.empty()) it->second.pop_back();
  if (it->second.empty()) failures_.erase(it);
}

// Full: the expired go, then the one that would expire soonest.
static void makeRoom(std::map<std::string, int64_t>& record, size_t kept, int64_t now) {
  std::erase_if(record, [&](const auto& e) { return e.second <= now; });
  if (record.size() >= kept)
    record.erase(std::min_element(record.begin(), record.end(),
                                  [](const auto& x, const auto& y) { return x.second < y.second; }));
}

void SignInGuard::signedOut(const std::string& token, bool confirmed) {
  if (token.empty()) return;
  int64_t now = seconds(clock_);
  TokenClaims c = tokenClaims(token);
  int64_t until = c.expires > now ? std::min(c.expires, now + kTokenLife) : now + kTokenLife;
  std::string key = recordKey(token);
  std::lock_guard l(mu_);
  if (endedTokens_.count(key)) return;
  auto& record = confirmed ? endedTokens_ : unconfirmed_;
  if (!record.count(key) && record.size() >= limits_.endedKept) makeRoom(record, limits_.endedKept, now);
  record[key] = until;
  if (confirmed) unconfirmed_.erase(key);
}

void SignInGuard::signInConfirmed(const std::string& token) {
  std::string key = recordKey(token);
  std::lock_guard l(mu_);
  auto it = unconfirmed_.find(key);
  if (it == unconfirmed_.end()) return;
  int64_t until = it->second;
  unconfirmed_.erase(it);
  if (endedTokens_.size() >= limits_.endedKept) makeRoom(endedTokens_, limits_.endedKept, seconds(clock_));
  endedTokens_[key] = until;
}

void SignInGuard::passwordChanged(const std::string& token) {
  TokenClaims c = tokenClaims(token);
  if (c.id.empty()) return;
  int64_t now = seconds(clock_);
  std::lock_guard l(mu_);
  std::erase_if(passwordAt_, [&](const auto& e) { return now - e.second >= kTokenLife; });
  if (!passwordAt_.count(c.id) && passwordAt_.size() >= limits_.endedKept)
    passwordAt_.erase(std::min_element(passwordAt_.begin(), passwordAt_.end(),
                                       [](const auto& x, const auto& y) { return x.second < y.second; }));
  passwordAt_[c.id] = now;
}

bool SignInGuard::ended(const std::string& token) {
  if (token.empty()) return false;
  int64_t now = seconds(clock_);
  std::string key = recordKey(token);
  std::lock_guard l(mu_);
  for (const auto* record : {&endedTokens_, &unconfirmed_})
    if (auto it = record->find(key); it != record->end() && it->second > now) return true;
  if (passwordAt_.empty()) return false;
  TokenClaims c = tokenClaims(token);
  auto it = passwordAt_.find(c.id);
  // a token that does not say when it was issued cannot show it came after the change
  return it != passwordAt_.end() && c.issued <= it->second;
}

}  // namespace tavro
