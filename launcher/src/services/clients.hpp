#pragma once
// Every request the launcher sends to the running Ollama and ComfyUI; base is an
// endpoint's base() ("http://127.0.0.1:<port>").
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tavro/error.hpp"
#include "tavro/json.hpp"

namespace tavro {

class HttpClient;

// Another credential for a client whose token the chat refuses (401 or 403: an API key that the
// chat's admin page switched off, restricted or replaced). It is asked once for the client and its
// copies; their later calls go with what it gave.
class TokenRenewal {
 public:
  explicit TokenRenewal(std::function<Result<std::string>()> signIn) : signIn_(std::move(signIn)) {}
  // The token given, "" before the first refusal or when none came.
  std::string given() const;
  // The token to send a refused call again with ("" when there is none); asked for once.
  std::string renew();

 private:
  std::function<Result<std::string>()> signIn_;
  mutable std::mutex mu_;
  bool asked_ = false;
  std::string token_;
};

// The one JSON client of the local services' REST interfaces. It holds no
// connection between calls; every call stands alone.
struct apiClient {
  std::string base;   // "http://127.0.0.1:<port>", no trailing slash
  std::string token;  // bearer token; empty sends no Authorization
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  HttpClient* http = nullptr;  // nullptr: the libcurl client
  // What an answer may hold: its bytes, and the values Do decodes from it (decoded, a value
  // takes some thirty times its text). A call whose answers are small says so.
  size_t maxBytes = 32u << 20;
  size_t maxValues = peerJSONValues;
  std::map<std::string, std::string> headers{};  // sent with every request
  std::shared_ptr<TokenRenewal> renewal{};  // none: a refused token stands

  struct Reply {
    long status = 0;  // 0 when no answer came
    Error err;
  };
  // method and path (appended as it stands); body sent as JSON when given; the
  // answer decoded into out when given and not empty. A status of 300 or more
  // is the error "<method> <path>: <status> <answer cut to 300 bytes>".
  Reply Do(const std::string& method, const std::string& path, const json* body = nullptr, json* out = nullptr) const;
  // One file into the chat server's file store; its id.
  Result<std::string> upload(const std::string& name, const std::string& bytes) const;
  // The answer's body as it stands (a stored file's bytes), refused past limit bytes; a status of
  // 300 or more is an error as in Do.
  Result<std::string> fetch(const std::string& path, size_t limit) const;
};

class Config;
struct Endpoint;

// The chat server answers only requests that carry this run's key in this header, so its own
// port is no door for the pages of this machine's browser, which never hold the key; the
// panel's proxy adds it to what passed the panel's checks.
inline constexpr const char* kChatKeyHeader = "X-Tavro-Chat-Key";
// Beside the key: the request's Origin, when the panel took it as its own (the Host it asked, one
// the panel's Host check takes as this machine's now). The chat server's list of origins is made at
// its start; the PC's addresses change while it runs.
inline constexpr const char* kOwnOriginHeader = "X-Tavro-Own-Origin";
// Made once per run; the chat server gets it in its environment (webuiEnv).
const std::string& chatKey();
// Every client of the chat server: its address, the key and the token.
apiClient chatClient(const Endpoint& webui, std::string token = "",
                     std::chrono::milliseconds timeout = std::chrono::seconds(60), HttpClient* http = nullptr);
// The chat server's client with administrator rights: TAVRO_ADMIN_TOKEN when set, else a
// fresh sign-in: with sign-in on as admin@localhost with CHAT_ADMIN_PASSWORD (services/chatadmin.hpp).
// A key the chat refuses (its API keys switched off in its admin page) gives way to that sign-in.
Result<apiClient> webuiClient(const Endpoint& webui, const Config& cfg, HttpClient* http = nullptr);

// One JSON request to a local service without a token (apiClient.Do with the answer returned).
Result<json> serviceCall(const std::string& base, const std::string& method, const std::string& path,
                         const json* body = nullptr, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Ollama
// The sampler and the game pause pass shorter time-outs than the usual 60 s.
Result<std::vector<std::string>> ollamaLoaded(const std::string& base,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(60));  // GET /api/ps
Error ollamaUnload(const std::string& base, const std::string& model,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60));  // POST /api/generate keep_alive 0
Result<std::vector<std::string>> ollamaInstalled(const std::string& base);  // GET /api/tags
// The local model as Ollama lists it (its letter case), or as the setting names it when Ollama lists none such.
std::string ollamaListedName(const std::string& base, const std::string& model);
struct PullStatus {
  std::string status, digest;
  int64_t total = 0, completed = 0;
};
// POST /api/pull, streamed; a line with "error" ends it with that text.
Error ollamaPull(const std::string& base, const std::string& tag, const std::function<void(const PullStatus&)>& progress);
// DELETE /api/delete; its error text holds "not found" when the model is already gone.
Error ollamaDelete(const std::string& base, const std::string& tag);
bool isNotFound(const Error& e);

// ComfyUI
struct comfyQueueLen {
  int running = 0, pending = 0;
};
Result<comfyQueueLen> comfyQueue(const std::string& base,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(60));  // GET /queue
Error comfyFree(const std::string& base, std::chrono::milliseconds timeout = std::chrono::seconds(60));  // POST /free

}  // namespace tavro
