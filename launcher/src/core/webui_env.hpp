#pragma once
// The chat server's environment and the cloud connections it offers.
#include <string>
#include <vector>

#include "core/paths.hpp"
#include "tavro/error.hpp"

namespace tavro {

struct App;

struct cloudModels {
  std::string Grok, Cloud, Free, Default, Note;
};

// Which cloud models are usable and which chat preset new chats get.
cloudModels cloud(App& app);
// The whole environment of the chat server (KEY=VALUE entries).
Result<std::vector<std::string>> webuiEnv(App& app);
// The chat server's secret key: read back, or made once and kept (0600).
Result<std::string> webuiSecretKey(const fs::path& file);

extern const char* const xaiAPIBase;
extern const char* const openRouterAPIBase;

}  // namespace tavro
