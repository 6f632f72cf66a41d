#pragma once
// The chat server's administrator as the studio keeps it. With sign-in off Open WebUI signs every
// caller in as admin@localhost with the password "admin" (and creates that account on the first
// call). Once sign-in is on, that password would let anyone who reaches the chat in as its
// administrator, so the account gets the studio's own password (CHAT_ADMIN_PASSWORD, made once
// and kept in settings.env); when sign-in is off again the built-in password is put back, since
// Open WebUI signs in with nothing else then. The studio's own credential is an API key of that
// account (TAVRO_ADMIN_TOKEN): it works in both modes and does not expire.
#include <filesystem>
#include <string>

#include "core/config.hpp"
#include "services/clients.hpp"
#include "tavro/log.hpp"

namespace tavro {

struct Endpoint;
struct Paths;

inline constexpr const char* chatAdminEmail = "admin@localhost";
inline constexpr const char* builtinAdminPassword = "admin";

struct ChatAdmin {
  apiClient client;     // with administrator rights
  bool sealed = false;  // sign-in is on and admin@localhost does not sign in with "admin"
};

// What the studio last did with CHAT_ADMIN_PASSWORD: the digest of the value it gave the chat (or
// found the chat no longer taking), and whether the chat holds a password of its owner's instead. A
// value that differs was set on the settings page since, and goes to the chat; the same value the
// chat refuses is a password the owner set in the chat's page, which stays. The file lives in the
// runtime folder (kChatPasswordRecord), owner-only; the Status and settings pages read it.
inline constexpr const char* kChatPasswordRecord = "chat-admin-password.sha256";

class PasswordRecord {
 public:
  explicit PasswordRecord(std::filesystem::path file) : file_(std::move(file)) {}
  PasswordRecord() = default;  // none: every value counts as new
  bool dealtWith(const std::string& password) const;
  bool held() const;        // whether a record exists at all
  bool keptByChat() const;  // the chat's account has its owner's password, not CHAT_ADMIN_PASSWORD
  void remember(const std::string& password, Logger& log, bool keptByChat = false) const;

 private:
  std::filesystem::path file_;
};

// Whether, with sign-in on, the chat's account has its owner's password instead of the studio's (the
// record in the runtime folder says so): the Status and settings pages tell it.
bool chatPasswordKept(const Paths& p, const Config& cfg);

// Brings admin@localhost in line with the sign-in switch and gives the studio's client. save
// writes one setting (the password made, the key made). Errors say what to set on the
// settings page.
Result<ChatAdmin> ensureChatAdmin(const Endpoint& webui, const Config& cfg, const SaveSetting& save, Logger& log,
                                  HttpClient* http = nullptr, const PasswordRecord& record = {});

// Whether a value may be the chat administrator's password: the built-in one would open the
// account again, and the chat server's hash takes at most 72 bytes.
Error checkChatAdminPassword(std::string_view value);

}  // namespace tavro
