#pragma once
// The models route: one document with every model view of the panel (language
// model choice, image generators, style tags, catalog rows, components, disk,
// unused files) and the operations that change them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/app.hpp"
#include "core/catalog.hpp"
#include "hardware/card.hpp"
#include "models/models.hpp"
#include "panel/http.hpp"
#include "services/progress.hpp"
#include "services/toolrun.hpp"
#include "tavro/error.hpp"
#include "tavro/json.hpp"

namespace tavro {

class HttpClient;

// One catalog row; zero and false members are left out of its JSON as the page expects.
struct webRow {
  std::string id, name, kind, styles, state, color, action;
  double progress = 0;
  int64_t size = 0;
  bool installed = false, isDefault = false;
  std::string note, note_url;
};
ojson webRowJSON(const webRow& r);

// One row of the components table.
struct webComponent {
  std::string name, desc, state, color;
  double progress = 0;
};
ojson webComponentJSON(const webComponent& c);

// "42% · 1.2 GB of 3.0 GB · remaining ~5 min"; empty with no total and no time left.
std::string dlText(const DLState& d);
// Whether any of the files comes from Civitai (and so needs its token).
bool filesNeedCivitai(const std::vector<CatalogFile>& files);
// The PyTorch version a package list pins ("torch==x" or a ".../torch-x-cp..." wheel), or "".
std::string torchVersion(const std::string& packages);
// Where tokens for Civitai downloads are made.
inline constexpr const char* civitaiTokenPage = "https://civitai.com/user/account";

// What the models page takes from the launcher; empty functions fall back to the
// model manager's own (tests put fakes in, and their own disk).
struct ModelsEnv {
  App& app;
  Models& models;
  DownloadTracker& downloads;
  std::function<CardInfo()> card{};     // the detected card (else: none)
  std::function<int64_t()> totalRAM{};  // MiB (else: this machine's)
  HttpClient* http = nullptr;           // Ollama's tag list; nullptr: libcurl
  std::function<std::pair<std::string, std::string>(const std::string&)> jobState{};
  std::function<void()> applyModels{};  // already off the caller's thread
  std::function<void()> fetchSizes{};   // runs on a thread of its own
  const DiskSpace* disk = &systemDisk();  // the models folder's free space
};

class ModelsPage {
 public:
  explicit ModelsPage(ModelsEnv env) : env(std::move(env)) {}

  // The whole document; local tells the caller sits at the studio's PC.
  ojson document(bool local);
  // The same document as the route sends it: its text, with the unused files' part
  // written once per list (with 5,000 files that part is nearly all of it).
  std::string documentText(bool local);
  // One operation: its message (maybe empty) or its error.
  Result<std::string> modelOp(const std::string& op, const std::string& id);

  std::vector<webRow> modelRows(const Catalog& c);
  std::vector<webComponent> components();
  // The names Ollama holds now; empty while it is not running or does not answer.
  std::vector<std::string> ollamaTagsNow();

  // How often the remote-size fetch was started (at most once per page object).
  int sizeFetches() const { return sizeFetches_; }

  ModelsEnv env;

 private:
  std::pair<std::string, std::string> jobState(const std::string& id) const;
  void startApply();
  void startSizeFetch();
  // Everything but the unused files, the last key.
  ojson documentHead(bool local);

  std::once_flag sizesOnce_;
  std::atomic<int> sizeFetches_{0};
  std::mutex unusedMu_;  // the unused list last written and its text
  std::shared_ptr<const std::vector<unusedFile>> unusedShown_;
  std::shared_ptr<const std::string> unusedText_;
};

class Panel;
// GET (or any method but POST): the document; POST {"op", "id"}: one operation. Administrators only.
void apiModels(Panel& panel, const PanelRequest& r, Response& w);

}  // namespace tavro
