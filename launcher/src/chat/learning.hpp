#pragma once
// The chat's memory and learning: the chat server's memory variables and the
// learning loop.
#include <map>
#include <string>

#include "core/app.hpp"
#include "services/progress.hpp"
#include "tavro/download.hpp"

namespace tavro {

// The chat server's memory variables.
std::map<std::string, std::string> learnEnv(const Paths& p, const Config& cfg);
// The chat's embedding model: data/models/embedding/<name>, present once its weights are.
fs::path embeddingDir(const Paths& p);
// Where its files are fetched from (the hub's download path at the pinned revision).
extern const char* const embeddingSource;
// Fetches the missing files in order, while learning is on; the first failure stops it and is logged.
Error ensureEmbedding(App& app, DownloadTracker& progress, const std::string& source = embeddingSource,
                      const DownloadOptions& opt = {});
// The learning loop (not built yet: it waits for the rest of the process).
void learnLoop(App& app);

}  // namespace tavro
