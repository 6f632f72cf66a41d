#pragma once
// The chat server's environment and the cloud connections it offers.
#include <string>
#include <vector>

#include <map>

#include "core/config.hpp"
#include "core/endpoints.hpp"
#include "core/paths.hpp"
#include "tavro/error.hpp"
#include "tavro/json.hpp"
#include "tavro/platform/netif.hpp"

namespace tavro {

// The usable cloud models and the chat preset new chats get (the chat layer picks them).
struct cloudModels {
  std::string Grok, Cloud, Free, Default, Note;
  // preset id -> why its provider did not pass the check, though the owner set its key and model
  std::map<std::string, std::string> Unchecked = {};
};

// What the chat server's environment takes from the layers above.
struct WebuiInputs {
  cloudModels cloud;
  std::string localModel;                     // the Ollama tag in force; may be empty
  std::map<std::string, std::string> memory;  // the chat memory variables
  json stored;  // the chat server's stored connections (chat/learning.hpp storedChatConnections)
  bool redis = true;  // the studio's Redis runs beside it
};

// The whole environment of the chat server (KEY=VALUE entries).
Result<std::vector<std::string>> webuiEnv(const Paths& p, const Config& cfg, const Endpoints& at,
                                          const WebuiInputs& in);
// The origins of the panel's own page, the only ones the chat server grants (CORS): the loopback
// names with the panel's port, and, when BIND_HOST opens the studio to the network, the machine's
// addresses and names as a phone reaches them.
std::vector<std::string> panelOrigins(const Config& cfg, const std::vector<platform::NetInterface>& interfaces,
                                      const std::string& hostName);
// Every file the studio or the chat server keeps a key or a password in (and versions.env, which
// overrides every setting): the one list the chat's files tool keeps closed.
std::vector<fs::path> keyFiles(const Paths& p);
// Removes the config.json a start wrote and the old_config.json the chat server renamed it to: once
// the chat answers it holds their settings, and the keys in them lie nowhere else in the clear.
Error dropChatConfig(const fs::path& dataDir);
// The chat server's secret key: read back, or made once and kept (0600).
Result<std::string> webuiSecretKey(const fs::path& file);

extern const char* const xaiAPIBase;
extern const char* const openRouterAPIBase;

}  // namespace tavro
