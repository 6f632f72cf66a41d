#include "services/chatadmin.hpp"

#include <memory>
#include <optional>
#include <thread>

#include "core/endpoints.hpp"
#include "core/paths.hpp"
#include "tavro/digest.hpp"
#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/strings.hpp"

namespace tavro {

using namespace std::chrono_literals;

namespace {

struct SignIn {
  long status = 0;  // 0: no answer
  std::string token;
  Error err;
};

SignIn signIn(const apiClient& anon, const std::string& email, const std::string& password) {
  json body{{"email", email}, {"password", password}}, out;
  auto r = anon.Do("POST", "/api/v1/auths/signin", &body, &out);
  SignIn s{r.status, "", r.err};
  if (!r.err) s.token = out.is_object() ? jstr(out, "token") : "";
  if (!r.err && s.token.empty()) s.err = Error::make("POST /api/v1/auths/signin: no token in the answer");
  return s;
}

struct Account {
  long status = 0;
  std::string id, email, role;
  Error err;
};

Account whoIs(const apiClient& c) {
  json me;
  auto r = c.Do("GET", "/api/v1/auths/", nullptr, &me);
  Account a{r.status, "", "", "", r.err};
  if (!r.err && me.is_object()) {
    a.id = jstr(me, "id");
    a.email = jstr(me, "email");
    a.role = jstr(me, "role");
  }
  return a;
}

// The account's password, set by the account itself (the chat's first administrator may be
// changed by nobody else).
Error setPassword(const apiClient& self, const Account& a, const std::string& password) {
  json body{{"password", password}};
  return self.Do("POST", "/api/v1/users/" + a.id + "/update", &body).err;
}

std::string newPassword() { return platform::randomHex(16); }

// A sign-in after a new password. The chat ends every token of the account issued up to the change,
// in whole seconds, and so a sign-in made within the same second as well: one it refuses is made
// again once that second is over.
SignIn signInAfterChange(const apiClient& anon, const std::string& email, const std::string& password) {
  SignIn s = signIn(anon, email, password);
  if (s.err) return s;
  apiClient c = anon;
  c.token = s.token;
  if (whoIs(c).status != 401) return s;
  std::this_thread::sleep_for(1100ms);
  return signIn(anon, email, password);
}

Error failure(const std::string& text, const Error& cause = {}) {
  std::string what = T("администратор чата: ") + text;
  return cause ? errorf("%s: %w", what, cause) : Error::make(what);
}

// The lasting credential when none works: an API key of the signed-in account, saved. A chat
// that refuses keys leaves the sign-in's own token for this run.
apiClient lastingClient(const apiClient& session, const SaveSetting& save, Logger& log) {
  json out;
  auto r = session.Do("POST", "/api/v1/auths/api_key", nullptr, &out);
  std::string key = !r.err && out.is_object() ? jstr(out, "api_key") : "";
  if (key.empty()) {
    log.printf("chat administrator: no API key made (%v): this run uses its sign-in",
               r.err ? r.err : Error::make("no key in the answer"));
    return session;
  }
  if (Error e = save(std::string(settings::TavroAdminToken.key), key)) {
    log.printf("chat administrator: the API key was not saved: %v", e);
    return session;
  }
  log.printf("chat administrator: %s", "an API key of admin@localhost is kept as TAVRO_ADMIN_TOKEN");
  apiClient c = session;
  c.token = key;
  return c;
}

Result<ChatAdmin> signInOn(const apiClient& anon, const Config& cfg, const SaveSetting& save, Logger& log,
                           const PasswordRecord& record) {
  std::string password = cfg.get(settings::ChatAdminPassword);
  auto keep = [&]() -> Error {
    if (!password.empty()) return {};
    password = newPassword();
    // saved before the chat holds it: the password is never one the studio has lost
    return save(std::string(settings::ChatAdminPassword.key), password);
  };
  ChatAdmin out;
  std::optional<apiClient> session;
  auto sessionOf = [&](const std::string& token) {
    apiClient s = anon;
    s.token = token;
    return s;
  };

  // the built-in password first: while it works, anyone who reaches the chat is its administrator
  SignIn builtin = signIn(anon, chatAdminEmail, builtinAdminPassword);
  if (builtin.status == 200 && !builtin.err) {
    if (Error e = keep()) return {{}, failure(T("пароль не сохранён"), e)};
    apiClient s = sessionOf(builtin.token);
    Account a = whoIs(s);
    if (a.err) return {{}, failure(T("встроенный пароль admin@localhost не заменён"), a.err)};
    if (Error e = setPassword(s, a, password)) return {{}, failure(T("встроенный пароль admin@localhost не заменён"), e)};
    record.remember(password, log);
    log.printf("chat administrator: %s", "admin@localhost signs in with CHAT_ADMIN_PASSWORD now, no longer with the built-in password");
    // the built-in password's token ended with it
    SignIn own = signInAfterChange(anon, chatAdminEmail, password);
    if (own.err) return {{}, failure(T("не удалось войти с новым паролем admin@localhost"), own.err)};
    session = sessionOf(own.token);
  } else if (builtin.status != 400) {
    return {{}, failure(T("не удалось проверить встроенный пароль admin@localhost"), builtin.err)};
  }
  out.sealed = true;

  if (!session && !password.empty())
    if (SignIn own = signIn(anon, chatAdminEmail, password); own.status == 200 && !own.err) {
      session = sessionOf(own.token);
      if (!record.dealtWith(password) || record.keptByChat()) record.remember(password, log);
    }

  std::optional<apiClient> keyed;
  std::string token = cfg.get(settings::TavroAdminToken);
  Account byKey;
  if (!token.empty()) {
    apiClient k = sessionOf(token);
    byKey = whoIs(k);
    if (!byKey.err && byKey.role == "admin") keyed = k;
    else if (byKey.status != 401 && byKey.status != 403)
      return {{}, failure(T("чат не ответил на TAVRO_ADMIN_TOKEN"), byKey.err ? byKey.err : Error::make("role " + byKey.role))};
  }
  // a password changed on the settings page: the key of admin@localhost sets it in the chat; the one the
  // studio gave before and the chat no longer takes was changed by its owner in the chat's page, and stays
  if (!session && keyed && byKey.email == chatAdminEmail && !password.empty()) {
    // no record yet (a studio from before it kept one): what the chat holds is taken as the owner's
    if (!record.dealtWith(password) && record.held()) {
      if (Error e = setPassword(*keyed, byKey, password)) return {{}, failure(T("новый пароль не передан чату"), e)};
      record.remember(password, log);
      log.printf("chat administrator: %s", "admin@localhost takes the password set on the settings page");
    } else {
      if (!record.keptByChat()) record.remember(password, log, true);
      log.printf("chat administrator: %s",
                 "admin@localhost no longer signs in with CHAT_ADMIN_PASSWORD (its password was changed in the chat), "
                 "so it is kept; the studio works with its API key");
    }
  }
  // a chat with no account yet: the studio's administrator is its first
  if (!session && !keyed) {
    json config;
    anon.Do("GET", "/api/config", nullptr, &config);
    const json* first = config.is_object() ? jfind(config, "onboarding") : nullptr;
    if (first && first->is_boolean() && first->get<bool>()) {
      if (Error e = keep()) return {{}, failure(T("пароль не сохранён"), e)};
      json body{{"name", "Admin"}, {"email", chatAdminEmail}, {"password", password}}, made;
      auto r = anon.Do("POST", "/api/v1/auths/signup", &body, &made);
      if (r.err) return {{}, failure(T("первый администратор не создан"), r.err)};
      session = sessionOf(made.is_object() ? jstr(made, "token") : "");
      record.remember(password, log);
      log.printf("chat administrator: %s", "admin@localhost made, with CHAT_ADMIN_PASSWORD");
    }
  }
  if (keyed) out.client = *keyed;
  else if (session) out.client = lastingClient(*session, save, log);
  else
    return {{}, failure(T("вход включён, но admin@localhost не входит с паролем CHAT_ADMIN_PASSWORD, а "
                          "TAVRO_ADMIN_TOKEN не задан или не принят. Задайте в настройках пароль этого "
                          "аккаунта или API-ключ администратора"))};
  return {out, {}};
}

Result<ChatAdmin> signInOff(const apiClient& anon, const Config& cfg, Logger& log) {
  // with sign-in off the chat server ignores what is sent and checks the built-in password
  SignIn s = signIn(anon, "", "");
  if (s.status == 400) {
    // the studio's password is in place: the studio's key puts the built-in one back
    std::string token = cfg.get(settings::TavroAdminToken);
    apiClient k = anon;
    k.token = token;
    Account a = token.empty() ? Account{} : whoIs(k);
    if (token.empty() || a.err || a.email != chatAdminEmail)
      return {{}, failure(T("вход выключен, но admin@localhost не входит со встроенным паролем, и у студии нет "
                            "его API-ключа (TAVRO_ADMIN_TOKEN). Включите вход, войдите как admin@localhost и "
                            "задайте ему пароль admin"),
                          s.err)};
    if (Error e = setPassword(k, a, builtinAdminPassword)) return {{}, failure(T("встроенный пароль не возвращён"), e)};
    log.printf("chat administrator: %s", "sign-in is off: admin@localhost has the built-in password again");
    s = signInAfterChange(anon, "", "");
  }
  if (s.err) return {{}, errorf(T("вход в Open WebUI: %w"), s.err)};
  ChatAdmin out;
  out.client = anon;
  out.client.token = s.token;
  if (std::string t = cfg.get(settings::TavroAdminToken); !t.empty()) {
    // a key the chat's admin page switched off gives way to the sign-in the chat just gave
    out.client.renewal = std::make_shared<TokenRenewal>([given = s.token] { return Result<std::string>{given, {}}; });
    out.client.token = t;
  }
  return {out, {}};
}

}  // namespace

Error checkChatAdminPassword(std::string_view value) {
  if (value == builtinAdminPassword)
    return Error::make(T("Пароль «admin» встроен в Open WebUI: с ним войдёт кто угодно"));
  if (value.size() > 72) return Error::make(T("Пароль длиннее 72 байт: Open WebUI его не примет"));
  return {};
}

// The record's two lines: the digest, then "kept-by-chat" or nothing.
static std::pair<std::string, bool> readRecord(const std::filesystem::path& file) {
  if (file.empty()) return {"", false};
  auto held = readFile(file);
  if (held.err || held.value.size() > 4096) return {"", false};
  size_t nl = held.value.find('\n');
  std::string rest = nl == std::string::npos ? "" : held.value.substr(nl + 1);
  return {trim(held.value.substr(0, nl), " \t\r"), trim(rest, " \t\r\n") == "kept-by-chat"};
}

bool PasswordRecord::dealtWith(const std::string& password) const {
  std::string digest = readRecord(file_).first;
  return !digest.empty() && digest == textSHA256(password);
}

bool PasswordRecord::keptByChat() const { return readRecord(file_).second; }

bool PasswordRecord::held() const {
  std::error_code ec;
  return !file_.empty() && std::filesystem::exists(file_, ec);
}

void PasswordRecord::remember(const std::string& password, Logger& log, bool keptByChat) const {
  if (file_.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (Error e = writeAtomic(file_, textSHA256(password) + (keptByChat ? "\nkept-by-chat\n" : "\n"), 0600))
    log.printf("chat administrator: what the chat was given is not recorded: %v", e);
}

bool chatPasswordKept(const Paths& p, const Config& cfg) {
  return cfg.get(settings::WebuiAuth) && PasswordRecord(p.Runtime / kChatPasswordRecord).keptByChat();
}

Result<ChatAdmin> ensureChatAdmin(const Endpoint& webui, const Config& cfg, const SaveSetting& save, Logger& log,
                                  HttpClient* http, const PasswordRecord& record) {
  apiClient anon = chatClient(webui, "", 60s, http);
  return cfg.get(settings::WebuiAuth) ? signInOn(anon, cfg, save, log, record) : signInOff(anon, cfg, log);
}

}  // namespace tavro
