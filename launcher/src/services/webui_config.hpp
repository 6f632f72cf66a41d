#pragma once
// What the studio hands the chat server's own stored settings at every start, and where the chat
// server reaches the cloud providers.
#include <map>
#include <string>

#include "tavro/error.hpp"
#include "tavro/files.hpp"
#include "tavro/json.hpp"

namespace tavro {

// The chat server's stored settings that the studio sets at every start, as dotted keys of its
// config, taken from the environment webuiEnv builds. The rest is the owner's.
json ownedConfig(const std::map<std::string, std::string>& env);
// Adds the OpenAI-style and Ollama connections the owner made in the chat's own page (stored: the chat
// server's stored openai.* and ollama.* values) after the studio's, so a start drops none of them.
void keepOwnersConnections(json& owned, const json& stored);
// Puts them where the chat server takes them over its stored ones at its next start (its data folder's
// config.json, 0600), removing what it left of the last one.
Error writeOwnedConfig(const fs::path& dataDir, const json& owned);

// The providers' OpenAI-compatible bases the chat server's connections name (a test puts its
// loopback fake here, beside the launcher's own checks in cloudAPI()).
struct ChatConnections {
  std::string xai, openRouter;
};
ChatConnections& chatConnections();

}  // namespace tavro
