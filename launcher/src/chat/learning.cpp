#include "chat/learning.hpp"

#include "tavro/files.hpp"
#include "tavro/i18n.hpp"

namespace tavro {

const char* const embeddingSource =
    "https://huggingface.co/sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2/resolve/"
    "e8f8c211226b894fcb81acc59f3b34ba3efd5f42";

fs::path embeddingDir(const Paths& p) { return p.Data / "models" / "embedding" / "paraphrase-multilingual-MiniLM-L12-v2"; }

Error ensureEmbedding(App& app, DownloadTracker& progress, const std::string& source, const DownloadOptions& opt) {
  auto cfg = app.config();
  fs::path dir = embeddingDir(app.p);
  if (!cfg->OnUnlessFalse("LEARNING") || pathExists(dir / "model.safetensors")) return {};
  app.setStep(T("модель памяти чата (~490 МБ)"));
  // the weights come last: their presence means the whole model is there
  static const char* const files[] = {"config.json",          "config_sentence_transformers.json",
                                      "modules.json",         "sentence_bert_config.json",
                                      "1_Pooling/config.json", "tokenizer.json",
                                      "tokenizer_config.json", "special_tokens_map.json",
                                      "sentencepiece.bpe.model", "model.safetensors"};
  for (const char* f : files) {
    fs::path target = dir / fs::path(f);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (Error e = trackedDownload(progress, *cfg, T("модель памяти чата"), source + "/" + f, target, opt)) {
      app.log.printf("embedding model: %v", e);
      return e;
    }
  }
  return {};
}

std::map<std::string, std::string> learnEnv(const Paths& p, const Config& cfg) {
  std::string on = cfg.on("LEARNING") ? "True" : "False";
  std::map<std::string, std::string> env{
      {"ENABLE_MEMORIES", on},
      {"ENABLE_MEMORY_SYSTEM_CONTEXT", on},
      {"ENABLE_MEMORY_BACKGROUND_REVIEW", on},
      {"MEMORIES_REVIEW_INTERVAL_TURNS", "3"},
  };
  fs::path emb = embeddingDir(p);
  if (pathExists(emb / "model.safetensors")) env["RAG_EMBEDDING_MODEL"] = emb.string();
  return env;
}

void learnLoop(App& app) {
  while (app.pause(std::chrono::seconds(20))) {
  }
}

}  // namespace tavro
