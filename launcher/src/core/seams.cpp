#include "core/seams.hpp"

#include <unistd.h>

#include "core/app.hpp"
#include "core/entry.hpp"
#include "core/install_acl.hpp"
#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"

namespace tavro {

// Installing the components is not part of this build: an installation that
// is complete and current passes, anything else says plainly that it is not.
Error Setup(App& app) {
  const Paths& p = app.p;
  for (const fs::path& d : {p.Logs, p.Tmp, p.Uv.parent_path(), p.OllamaModels, p.WebuiData}) {
    std::error_code ec;
    fs::create_directories(d, ec);
    if (ec) return Error::make("mkdir " + d.string() + ": " + ec.message());
  }
  if (Error e = grantInstallDir(p.Root))
    return errorf(T("не удалось выдать права на папку %s: %w"), p.Root.string(), e);
  if (!installed(app)) return Error::make(T("службы не установлены: установка служб в этой сборке ещё недоступна"));
  blockDownloads(app, {});
  return {};
}

Error SetupRest(App& app) {
  if (!installed(app)) return Error::make(T("службы не установлены: установка служб в этой сборке ещё недоступна"));
  return {};
}

Error PullOllamaModels(App&) { return Error::make(T("загрузка моделей Ollama в этой сборке ещё недоступна")); }

// Until provisioning is built the chat server runs unprovisioned: the start
// says so instead of claiming the studio is ready.
Error Bootstrap(App&) { return Error::make(T("настройка Open WebUI в этой сборке ещё недоступна")); }

void blockDownloads(App& app, const Error& err) {
  std::lock_guard l(app.mu);
  app.installErr = err ? err.message() : "";
}

xaiState xaiResolve(const std::string& key, const std::string&) {
  if (key.empty()) return {false, "", T("ключ не задан")};
  return {false, "", T("проверка ключа xAI в этой сборке ещё недоступна")};
}

// A check that cannot be made counts as usable for OpenRouter.
xaiState orResolve(const std::string&) { return {true, "", ""}; }

void xaiForget() {}

void learnEnv(App& app, std::map<std::string, std::string>& env) {
  std::string on = app.config()->OnUnlessFalse("LEARNING") ? "True" : "False";
  env["ENABLE_MEMORIES"] = on;
  env["ENABLE_MEMORY_SYSTEM_CONTEXT"] = on;
  env["ENABLE_MEMORY_BACKGROUND_REVIEW"] = on;
  env["MEMORIES_REVIEW_INTERVAL_TURNS"] = "3";
  fs::path emb = app.p.Data / "models" / "embedding" / "paraphrase-multilingual-MiniLM-L12-v2";
  if (pathExists(emb / "model.safetensors")) env["RAG_EMBEDDING_MODEL"] = emb.string();
}

}  // namespace tavro
