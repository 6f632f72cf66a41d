#include "chat/learning.hpp"

#include "tavro/files.hpp"

namespace tavro {

std::map<std::string, std::string> learnEnv(const Paths& p, const Config& cfg) {
  std::string on = cfg.on("LEARNING") ? "True" : "False";
  std::map<std::string, std::string> env{
      {"ENABLE_MEMORIES", on},
      {"ENABLE_MEMORY_SYSTEM_CONTEXT", on},
      {"ENABLE_MEMORY_BACKGROUND_REVIEW", on},
      {"MEMORIES_REVIEW_INTERVAL_TURNS", "3"},
  };
  fs::path emb = p.Data / "models" / "embedding" / "paraphrase-multilingual-MiniLM-L12-v2";
  if (pathExists(emb / "model.safetensors")) env["RAG_EMBEDDING_MODEL"] = emb.string();
  return env;
}

void learnLoop(App& app) {
  while (app.pause(std::chrono::seconds(20))) {
  }
}

}  // namespace tavro
