// Who the caller is, the local sign-in, the Host check, the LAN address and its QR code.
#include <qrencode.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>

#include "core/config.hpp"
#include "panel/panel.hpp"
#include "services/clients.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/platform/crash.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/platform/netif.hpp"
#include "tavro/strings.hpp"

namespace tavro {

using namespace std::chrono_literals;

// How long the chat server is given to say who a token is.
static constexpr auto kRoleWait = 10s;

// The chat server's "who is this" for a token: one account, its picture perhaps inline as a data
// address, never a document of thousands of values.
static apiClient accountClient(const PanelEnv& env, const std::string& token) {
  apiClient c = chatClient(env.app.endpoints().openwebui, token, kRoleWait, env.http);
  c.maxBytes = 4u << 20;
  c.maxValues = 10'000;
  return c;
}

static bool sameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// "ip:port" or "[ip]:port" -> ip
static std::string hostOf(const std::string& hostPort) {
  if (!hostPort.empty() && hostPort.front() == '[') {
    size_t e = hostPort.find(']');
    return e == std::string::npos ? "" : hostPort.substr(1, e - 1);
  }
  size_t c = hostPort.find(':');
  if (c != std::string::npos && hostPort.find(':', c + 1) == std::string::npos) return hostPort.substr(0, c);
  return hostPort;
}

static std::optional<asio::ip::address> parseIP(const std::string& s) {
  beast::error_code ec;
  auto a = asio::ip::make_address(s, ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
  return a;
}

bool isLoopback(const std::string& remote) {
  if (remote.empty() || (remote.front() != '[' && remote.find(':') == std::string::npos)) return false;
  auto a = parseIP(hostOf(remote));
  return a && a->is_loopback();
}

access Panel::who(const PanelRequest& r) {
  if (localAdmin(r)) return {"admin", true};
  access a;
  a.role = panelRole(r, &a.chatDown);
  return a;
}

void refuseCaller(Response& w, const access& a, int status, const std::string& text) {
  if (a.chatDown)
    panelErr(w, 503, T("Чат не запущен, и студия не может узнать, кто вы. Запустите студию или дождитесь, пока она запустится"));
  else panelErr(w, status, text);
}

// The signed-in account as the chat server tells it.
struct chatAccount {
  std::string id, name, role;
};

// The chat server's user ids are texts; a number is kept as it is written.
static bool userId(const json& v, std::string& out) {
  if (!v.is_string() && !v.is_number()) return false;
  out = v.is_string() ? v.get<std::string>() : dumpJSON(v, -1);
  return true;
}

static auto fieldsOf(JsonOf<chatAccount>) {
  using A = chatAccount;
  return std::tuple{jfield("id", &A::id, userId), jfield("name", &A::name), jfield("role", &A::role)};
}

// "Bearer " and a token, or the whole header as the token; a bare "Bearer" (a page with no
// sign-in sends it) is no token and asks the chat server nothing.
static std::string bearerIn(std::string_view header) {
  std::string auth = trim(header, " \t");
  if (auth == "Bearer") return "";
  return auth.size() > 7 && auth.compare(0, 7, "Bearer ") == 0 ? trim(auth.substr(7), " \t") : auth;
}

static std::string bearerToken(const PanelRequest& r) { return bearerIn(r.header("Authorization")); }

// The roles the chat server gives an approved account; any other ("pending", a new word) is
// an account nobody let in, and counts as signed out.
static std::string approvedRole(const std::string& role) { return role == "admin" || role == "user" ? role : ""; }

bool Panel::localAdmin(const PanelRequest& r) const {
  return isLoopback(r.remote) && sameSecret(r.header(kLocalKeyHeader), localToken_);
}

std::optional<Panel::knownCaller> Panel::remembered(const std::string& token) {
  std::lock_guard l(roleMu_);
  auto it = roles_.find(token);
  if (it == roles_.end() || std::chrono::steady_clock::now() >= it->second.until) return std::nullopt;
  // the chat that gave no answer has answered since: it is asked again
  if (it->second.down && chatHeardAt_.load() > it->second.at.time_since_epoch().count()) return std::nullopt;
  return it->second;
}

void Panel::chatHeard() { chatHeardAt_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }

bool Panel::chatAnswersNow() {
  // one request asks at a time: the others, meanwhile, keep the answer they had
  if (probing_.exchange(true)) return false;
  apiClient c = chatClient(env.app.endpoints().openwebui, "", 2s, env.http);
  auto res = c.Do("GET", "/health");
  probing_.store(false);
  bool up = res.status > 0 && res.status < 500;
  if (up) chatHeard();
  return up;
}

// A "no answer" is not known enough to answer at once: the route's lane asks again, or waits on
// the chat's health.
bool Panel::roleKnown(const std::string& token) {
  auto known = remembered(token);
  return known && !known->down;
}

static const std::set<std::string> kForAdmins{"/_tavro/api/action", "/_tavro/api/settings", "/_tavro/api/prompt",
                                              "/_tavro/api/printers", "/_tavro/api/models"};

bool Panel::takesBody(const std::string& path, http::verb method) {
  return kForAdmins.count(path) || (path == "/_tavro/api/queue" && method == http::verb::post);
}

bool Panel::refuseUnread(const http::request_header<>& h, const std::string& path, const std::string& remote,
                         Response& w) {
  if (!takesBody(path, h.method())) return false;
  bool queue = !kForAdmins.count(path);  // any account's
  if (isLoopback(remote) && sameSecret(std::string(h[kLocalKeyHeader]), localToken_)) return false;
  // who() as far as the panel knows without asking: a token not yet known is the route's to ask about
  access a;
  std::string token = bearerIn(sv(h[http::field::authorization]));
  if (!token.empty()) {
    auto known = remembered(token);
    if (!known || known->down) return false;
    a.role = known->role;
    a.chatDown = known->down;
  }
  if (queue ? !a.role.empty() : a.admin()) return false;
  if (queue) refuseCaller(w, a, 401, T("войдите в чат"));
  else refuseCaller(w, a, 403, T("нужны права администратора"));
  return true;
}

bool Panel::fromThisMachine(const std::string& remote) const {
  return env.localPeer ? env.localPeer(remote) : isLoopback(remote);
}

bool Panel::mayLookUp(const PanelRequest& r) {
  std::string token = bearerToken(r);
  if (token.empty() || roleKnown(token) || fromThisMachine(r.remote)) return true;
  return lookups_.take(deviceKey(peerIP(r.remote)));
}

Panel::Lane Panel::laneOf(const PanelRequest& r) {
  Lane lane = networkLane(r);
  // the same work for another caller on this machine runs on lanes of its own, which do not give way
  if (lane != Lane::Local && lane != Lane::LocalWaits && fromThisMachine(r.remote))
    return lane == Lane::Routes ? Lane::Here : Lane::HereWaits;
  return lane;
}

Panel::Lane Panel::networkLane(const PanelRequest& r) {
  std::string path = r.path();
  // Ollama's list, the model hub's sizes; the card report's short wait for a first reading
  bool slow = path == "/_tavro/api/models" || path == "/_tavro/api/gpu";
  bool local = localAdmin(r);
  // a saved prompt is answered once the chat has taken it
  if (path == "/_tavro/api/prompt" && r.msg.method() == http::verb::post) slow = true;
  if (path == "/_tavro/api/action" && r.msg.method() == http::verb::post) {
    // Every other caller's action waits on its role; only the local caller, who may act, has its
    // body read here, on the event loop: "update" takes the cached release and starts on a thread
    // of its own, a slicer rescan is the disk's, and neither waits on another server
    if (!local) return Lane::OtherWaits;
    auto j = parseJSON(r.msg.body());
    const json* op = j.err || !j.value.is_object() ? nullptr : jfind(j.value, "op", Keys::anyCase);
    static const std::set<std::string> ops{"check_or", "check_xai", "app_update", "hf_add"};
    slow = op && op->is_string() && ops.count(op->get<std::string>());
  }
  if (local) return slow ? Lane::LocalWaits : Lane::Local;
  if (slow) return Lane::OtherWaits;
  std::string token = bearerToken(r);
  if (token.empty()) return Lane::Routes;
  if (path == "/_tavro/api/queue") return Lane::OtherWaits;  // a user's cancel asks who she is
  return roleKnown(token) ? Lane::Routes : Lane::OtherWaits;
}

std::optional<std::pair<std::string, std::string>> Panel::chatUser(const PanelRequest& r) {
  std::string token = bearerToken(r);
  if (token.empty()) return std::nullopt;
  {
    // the role check just asked who this is: a state poll asks nothing more
    std::lock_guard l(roleMu_);
    auto it = roles_.find(token);
    if (it != roles_.end() && std::chrono::steady_clock::now() < it->second.until && !it->second.role.empty())
      return std::pair{it->second.id, it->second.name};
  }
  apiClient c = accountClient(env, token);
  json me;
  auto res = c.Do("GET", "/api/v1/auths/", nullptr, &me);
  chatAccount who;
  if (res.err || res.status != 200 || !jtake(me, who)) return std::nullopt;
  return std::pair{who.id, who.name};
}

std::string Panel::panelRole(const PanelRequest& r, bool* chatDown) {
  std::string token = bearerToken(r);
  if (token.empty()) return "";
  // a chat that gave no answer is asked again once it answers its health check: the start that
  // brought it back ends "the chat is not running" at once, not after the entry's time
  if (auto known = remembered(token); known && !(known->down && chatAnswersNow())) {
    if (chatDown) *chatDown = known->down;
    return known->role;
  }
  apiClient c = accountClient(env, token);
  json me;
  auto res = c.Do("GET", "/api/v1/auths/", nullptr, &me);
  // a failure is remembered too, briefly: a page polling with a dead token, or a chat
  // server that does not answer, is not asked again at every poll
  bool good = !res.err && res.status == 200;
  chatAccount account = good ? jrecord<chatAccount>(me) : chatAccount{};
  std::string role = approvedRole(account.role);
  auto now = std::chrono::steady_clock::now();
  std::lock_guard l(roleMu_);
  if (!roles_.count(token) && roles_.size() >= env.rolesKept) {
    std::erase_if(roles_, [&](const auto& e) { return now >= e.second.until; });
    // still full: the oldest failed answer goes, else the oldest, so tokens nobody signed in
    // with never push out the roles of those who did
    while (!roles_.empty() && roles_.size() >= env.rolesKept) {
      auto worst = roles_.begin();
      for (auto it = roles_.begin(); it != roles_.end(); ++it) {
        bool failed = it->second.role.empty(), worstFailed = worst->second.role.empty();
        if (failed != worstFailed ? failed : it->second.until < worst->second.until) worst = it;
      }
      roles_.erase(worst);
    }
  }
  // briefly: a role the chat's administrator took away, a sign-in the chat ended, count within
  // seconds (a sign-out or a new password passing the panel at once); no answer, or a gateway's
  // word that the server is not up: the token may well be good
  bool down = res.status == 0 || res.status == 502 || res.status == 503 || res.status == 504;
  if (!down) chatHeard();
  roles_[token] = {role, account.id, account.name, now + 10s, down, now};
  if (chatDown) *chatDown = down;
  return role;
}

// An Authorization as Open WebUI's own reader splits it: at its one space, else nothing.
static std::optional<std::string> oneSpaceCredentials(std::string_view auth) {
  size_t sp = auth.find(' ');
  if (sp == std::string_view::npos || auth.find(' ', sp + 1) != std::string_view::npos) return std::nullopt;
  return std::string(auth.substr(sp + 1));
}

// The token the chat server takes a request's account from, in its order: the credentials of a
// Bearer Authorization (FastAPI's HTTPBearer: the scheme in any case, all after its space), the
// token cookie, then its middleware's: an Authorization of any scheme split at its one space, the
// API key header.
static std::string chatsToken(const http::fields& h) {
  std::string_view auth = sv(h[http::field::authorization]);
  size_t sp = auth.find(' ');
  if (sp != std::string_view::npos && sp > 0 && sp + 1 < auth.size() && equalsNoCase(auth.substr(0, sp), "bearer"))
    return std::string(auth.substr(sp + 1));
  bool has = false;
  if (std::string c = cookieIn(h, "token", &has); has) return c;
  if (auto c = oneSpaceCredentials(auth)) return *c;
  return std::string(sv(h["x-api-key"]));
}

// The token a sign-out ends, as the chat's sign-out reads it: an Authorization of any scheme split at
// its one space, before the cookie.
static std::string signedOutToken(const http::fields& h) {
  std::string_view auth = sv(h[http::field::authorization]);
  if (!auth.empty())
    if (auto c = oneSpaceCredentials(auth)) return *c;
  return cookieIn(h, "token");
}

std::string signInEmail(const std::string& body, bool& readable) {
  auto j = parseJSON(body);
  const json* email = j.err || !j.value.is_object() ? nullptr : jfind(j.value, "email");
  readable = email && email->is_string();
  return readable ? email->get<std::string>() : "";
}

std::pair<int, std::string> Panel::chatRefusal(const http::fields& h, http::verb method, const std::string& path,
                                               const std::string& remote, const std::string& email) {
  // the chat server reads one token cookie, the last: the panel decides on the same one, or refuses
  size_t tokens = 0;
  for (const CookiePair& c : cookiePairs(h))
    if (c.name == "token" && (++tokens > 1 || !plainCookieValue(cookieValue(c.value))))
      return {400, T("Cookie «token» передан неоднозначно: войдите снова")};
  if (method == http::verb::post && path == "/api/v1/auths/signin") {
    switch (signIns_->admit(hostOf(remote), fromThisMachine(remote), email)) {
      case SignInGuard::Admission::go:
        break;
      case SignInGuard::Admission::callerLimited:
        return {429, T("Слишком много неудачных входов с этого устройства: попробуйте через несколько минут")};
      case SignInGuard::Admission::networkLimited:
        return {429, T("Слишком много входов в эту учётную запись с других устройств сети: попробуйте через "
                       "несколько минут или войдите на компьютере студии")};
    }
  }
  return {0, ""};
}

Panel::ChatCookies Panel::chatCookies(const http::fields& h) {
  ChatCookies out;
  for (const CookiePair& c : cookiePairs(h)) {
    if (c.name.rfind("tavro_", 0) == 0) continue;  // the panel's own, never the chat's
    std::string value = c.name == "token" ? cookieValue(c.value) : c.value;
    out.header += (out.header.empty() ? "" : "; ") + (c.name.empty() ? value : c.name + "=" + value);
    // "; " between pairs sent with ";" alone, several headers made one: past a field's size
    if (out.header.size() > kFieldLimit) {
      out.tooLarge = true;
      break;
    }
  }
  return out;
}

void Panel::chatAnswered(const http::fields& h, http::verb method, const std::string& path, int status,
                         const std::string& remote) {
  chatHeard();
  const std::string users = "/api/v1/users/";
  if (method == http::verb::delete_ && status == 200 && path.size() > users.size() && path.rfind(users, 0) == 0 &&
      path.find('/', users.size()) == std::string::npos) {
    // an account the administrator deleted: nothing remembered of it stays
    std::string account = path.substr(users.size());
    std::lock_guard l(roleMu_);
    std::erase_if(roles_, [&](const auto& e) { return e.second.id == account; });
    return;
  }
  if (method != http::verb::post) return;
  if (path == "/api/v1/auths/signin") {
    signIns_->signInAnswered(hostOf(remote), status);
    return;
  }
  if (status != 200) return;
  if (path == "/api/v1/auths/admin/config") {
    if (std::string token = chatsToken(h); !token.empty()) keepWhoGetsIn(token);
    return;
  }
  // The chat ended a sign-in (every one of an account, at a new password): what the panel remembers
  // of them goes, by the token the chat read and the account the chat named for it, or the account
  // an administrator's change of a user names in the path the chat took.
  std::string token, account;
  bool password = path == "/api/v1/auths/update/password";
  if (path.size() > users.size() + 7 && path.rfind(users, 0) == 0 && path.compare(path.size() - 7, 7, "/update") == 0)
    account = path.substr(users.size(), path.size() - users.size() - 7);
  else if (password)
    token = chatsToken(h);
  else if (path == "/api/v1/auths/signout")
    token = signedOutToken(h);
  else
    return;
  std::lock_guard l(roleMu_);
  if (auto it = roles_.find(token); it != roles_.end()) {
    if (password) account = it->second.id;
    roles_.erase(it);
  }
  // a new password made with a sign-in not remembered here: whose it was only the chat knows
  if (password && account.empty()) roles_.clear();
  if (!account.empty()) std::erase_if(roles_, [&](const auto& e) { return e.second.id == account; });
}

// Who may sign up and the role a new account gets, as the administrator just saved them in the chat's
// own admin page: the studio writes these at every start, so it keeps them as its own settings.
void Panel::keepWhoGetsIn(const std::string& token) {
  platform::guardedThread([&app = env.app, c = accountClient(env, token)] {
    json config;
    auto r = c.Do("GET", "/api/v1/auths/admin/config", nullptr, &config);
    if (r.err || !config.is_object()) return app.log.printf("chat admin settings not kept: %v", r.err);
    auto cfg = app.config();
    if (const json* up = jfind(config, "ENABLE_SIGNUP"); up && up->is_boolean() && up->get<bool>() != cfg->get(settings::EnableSignup))
      if (Error e = saveSetting(app, settings::EnableSignup, up->get<bool>())) app.log.printf("ENABLE_SIGNUP not kept: %v", e);
    std::string role = jstr(config, "DEFAULT_USER_ROLE");
    if (role.empty() || role == cfg->get(settings::DefaultUserRole)) return;
    if (Error e = saveSetting(app, settings::DefaultUserRole, role))
      app.log.printf("DEFAULT_USER_ROLE %s not kept: %v", role, e);
  }).detach();
}

bool foreignWrite(const http::request_header<>& h) {
  auto m = h.method();
  // a preflight asks for a grant and an upgrade opens a socket: both are writes to come
  bool upgrade = h.count(http::field::upgrade) > 0;
  if ((m == http::verb::get || m == http::verb::head) && !upgrade) return false;
  std::string site = lower(trim(std::string(h["Sec-Fetch-Site"]), " \t"));
  if (site == "same-site" || site == "cross-site") return true;
  if (h.find(http::field::origin) == h.end()) return false;  // no page of a browser
  // "null" (a file, a sandboxed frame) is never the panel's own
  return lower(trim(std::string(h[http::field::origin]), " \t")) != "http://" + lower(std::string(h[http::field::host]));
}

void Panel::localLogin(const PanelRequest& r, Response& w) {
  if (!isLoopback(r.remote) || !takeSignInCode(r.query("k"))) {
    plainText(w, 403, "forbidden");
    return;
  }
  std::string to = r.query("to");
  if (to.empty() || to[0] != '/' || to.rfind("//", 0) == 0 || to.rfind("/\\", 0) == 0) to = "/";
  // The key goes into this origin's storage, which no other port's page or server reads; the
  // application sends it with each of its requests. The page then stands in for itself.
  auto script = [](const std::string& v) {
    std::string out;
    for (char c : dumpJSON(json(validUtf8(v)), -1)) out += c == '<' ? std::string("\\u003c") : std::string(1, c);
    return out;
  };
  w.result(http::status::ok);
  w.set(http::field::content_type, "text/html; charset=utf-8");
  w.set(http::field::cache_control, "no-store");
  w.set("Referrer-Policy", "no-referrer");
  w.body() = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Tavro Studio</title></head><body><script>"
             "try{localStorage.setItem(\"tavroLocal\"," + script(localToken_) + ")}catch(e){}location.replace(" +
             script(to) + ")</script></body></html>";
  w.prepare_payload();
}

// Command lines and terminals are readable by every local user, so an address
// handed out carries a code good for one sign-in within a minute, never the key.
static constexpr auto kCodeLife = 60s;
static constexpr size_t kCodesKept = 16;  // the oldest goes first: nobody opens that many windows a minute

std::string Panel::LocalAppURL(const std::string& path) {
  std::string code = platform::randomHex(16);
  {
    std::lock_guard l(codesMu_);
    if (codes_.size() >= kCodesKept) codes_.erase(codes_.begin());
    codes_.push_back({code, env.app.clock->steady()});
  }
  return "http://127.0.0.1:" + panelPort(*env.app.config()) + "/_tavro/local?k=" + code + "&to=" + urlEncode(path);
}

bool Panel::takeSignInCode(const std::string& code) {
  auto now = env.app.clock->steady();
  std::lock_guard l(codesMu_);
  std::erase_if(codes_, [&](const auto& c) { return now - c.second >= kCodeLife; });
  // every code is compared, so the time taken tells nothing about which one came near
  size_t found = codes_.size();
  for (size_t i = 0; i < codes_.size(); ++i)
    if (sameSecret(code, codes_[i].first)) found = i;
  if (found == codes_.size()) return false;
  codes_.erase(codes_.begin() + static_cast<std::ptrdiff_t>(found));
  return true;
}

static bool localName(const std::string& h) {
  return h == "localhost" || (h.size() > 10 && h.compare(h.size() - 10, 10, ".localhost") == 0);
}

bool steadyLocalHost(const std::string& hostHeader) {
  std::string h = lower(hostOf(hostHeader));
  if (localName(h)) return true;
  auto ip = parseIP(h);
  return ip && ip->is_loopback();
}

bool Panel::hostAllowed(const std::string& hostHeader) {
  std::string h = lower(hostOf(hostHeader));
  if (h.empty()) return false;
  if (localName(h)) return true;
  auto ip = parseIP(h);
  if (ip && ip->is_loopback()) return true;
  std::lock_guard l(hostsMu_);
  auto now = std::chrono::steady_clock::now();
  if (hosts_.empty() || now - hostsAt_ > 5s) {  // addresses come and go (DHCP, Wi-Fi)
    hosts_.clear();
    for (const auto& itf : platform::netInterfaces())
      for (const auto& a : itf.addrs)
        if (auto p = parseIP(a)) hosts_.push_back(p->to_string());
    if (std::string n = lower(platform::hostName()); !n.empty()) {
      hosts_.push_back(n);
      hosts_.push_back(n + ".local");
    }
    hostsAt_ = now;
  }
  std::string want = ip ? ip->to_string() : h;
  return std::find(hosts_.begin(), hosts_.end(), want) != hosts_.end();
}

std::pair<int, std::string> Panel::gate(const std::string& host, const std::string& remote) {
  return gate(host, isLoopback(remote));
}

std::pair<int, std::string> Panel::gate(const std::string& host, bool localCaller) {
  if (!hostAllowed(host)) return {421, T("Этот адрес не принадлежит компьютеру студии")};
  if (!localCaller && !env.app.config()->get(settings::WebuiAuth))
    return {403, T("Вход в чат выключен (WEBUI_AUTH): с других компьютеров студия недоступна")};
  // until this start has made sure admin@localhost no longer opens with its built-in password
  if (!localCaller && !env.app.chatSealed) {
    if (env.app.currentPhase() == phaseBusy)
      return {503, T("Студия запускается и проверяет пароль администратора чата: попробуйте через минуту")};
    return {503, T("Студия не запущена или не проверила пароль администратора чата: запустите её на компьютере "
                   "студии, подробности на странице «Состояние»")};
  }
  return {0, ""};
}

std::string lanIPOf(const std::vector<platform::NetInterface>& interfaces, const std::string& hostName) {
  static const char* skipIn[] = {"vethernet", "wsl", "virtual", "netbird", "tailscale", "vpn"};
  // Linux names its bridges, taps and tunnels of VMs, containers and VPNs by these
  static const char* skipStart[] = {"docker", "br-",   "veth",  "virbr", "vboxnet", "vmnet", "lxcbr",   "lxdbr",
                                    "incusbr", "podman", "cni",  "flannel", "cali", "cilium", "weave", "vxlan",
                                    "kube",   "vnet",   "tun",  "tap",   "wg",      "zt",
                                    // VPN clients (NordVPN, Proton VPN and its kill switch, Cisco, GlobalProtect,
                                    // NetBird) and Android containers and Multipass VMs
                                    "nordlynx", "proton", "pvpnksintrf", "cscotun", "gpd", "wt",
                                    "waydroid", "anbox", "mpqemubr"};
  for (const auto& itf : interfaces) {
    if (!itf.up || itf.loopback) continue;
    std::string n = lower(itf.name);
    bool skip = false;
    for (const char* s : skipIn) skip = skip || n.find(s) != std::string::npos;
    for (const char* s : skipStart) skip = skip || n.rfind(s, 0) == 0;
    if (skip) continue;
    for (const auto& a : itf.addrs) {
      auto ip = parseIP(a);
      if (!ip || !ip->is_v4()) continue;  // a mapped IPv6 address reads as IPv4
      auto b = ip->to_v4().to_bytes();
      if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168)) return ip->to_string();
    }
  }
  return hostName;
}

std::string lanIP() { return lanIPOf(platform::netInterfaces(), platform::hostName()); }

Result<std::string> qrSVG(const std::string& text) {
  QRcode* q = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M);
  if (!q) return {{}, Error::make(std::string("qr: ") + std::strerror(errno))};
  int n = q->width;
  std::string path;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if (q->data[y * n + x] & 1) path += format("M%d %dh1v1h-1z", x, y);
  QRcode_free(q);
  return {format("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"-4 -4 %d %d\" shape-rendering=\"crispEdges\">"
                 "<rect x=\"-4\" y=\"-4\" width=\"%d\" height=\"%d\" fill=\"#fff\"/><path fill=\"#000\" d=\"%s\"/></svg>",
                 n + 8, n + 8, n + 8, n + 8, path),
          {}};
}

}  // namespace tavro
