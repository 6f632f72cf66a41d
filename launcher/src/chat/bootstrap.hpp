#pragma once
// Provisioning of the chat server: the three tools and the GPU-wait filter with
// their valves, the system prompt, the knowledge collections and the chat presets.
// A record is created when missing; of one the studio holds, a field goes out again only while the owner
// has not changed it or when the studio's own value for it changed (chat/records.hpp).
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "chat/learning.hpp"
#include "chat/records.hpp"
#include "core/install_jobs.hpp"
#include "hardware/card.hpp"
#include "models/models.hpp"
#include "services/clients.hpp"
#include "tavro/json.hpp"

namespace tavro {

class HttpClient;
struct cloudModels;

class Bootstrap final : public Provisioning {
 public:
  // learning is told of each run's suggestions; suggestions gives them, {"title": [...], "content"}
  // (none: no presets' suggestions); printerValves gives the 3D tool's five printer valves (none:
  // found afresh in each run).
  Bootstrap(App& app, Models& models, const Card& card, Learning* learning = nullptr,
            std::function<std::vector<json>()> suggestions = {}, std::function<json()> printerValves = {});
  Error pullOllamaModels() override { return models_.updates.PullOllamaModels(); }
  // One run at a time, and none beside another whole-object writer (chat/writes.hpp).
  Error bootstrap() override;

  HttpClient* http = nullptr;  // nullptr: the libcurl client

  // Whether the local language server reports the model as thinking.
  bool modelThinks(const std::string& model) const;
  // The filter id when the filter is installed and active, else empty. Logs, never fails.
  std::string putGPUWait(const apiClient& c);

 private:
  Error run();
  Result<json> putTool(const apiClient& c, const std::string& id, const fs::path& file, const std::string& name,
                       const std::string& desc);
  Error putPreset(const apiClient& c, const std::string& id, const std::string& name, const std::string& base,
                  const std::string& desc, const json& own);
  // false when another account holds a record under the base's id: only she and the administrators
  // reach a preset on it then
  bool shareBase(const apiClient& c, const std::string& base, const json& grants, const json& switches);
  void checkOffered(const apiClient& c);
  Error putFilesTool(const apiClient& c, const Config& cfg);
  void dropStalePresets(const apiClient& c, const cloudModels& cl);
  // whether the chat holds this record as the studio's: made by its account, and recorded as made
  bool studios(const json& held, const std::string& kind, const std::string& id) const;
  void leftAlone(const std::string& what, const json& held);
  // the studio's valves laid over the held ones as writeField says; digests: what to record once sent
  json ownValves(const std::string& tool, json held, const json& want, json& digests);
  // a tool's or the filter's name and description in rec as writeField says; gives the digests to record
  json pluginFields(const std::string& id, const json& held, json& rec, bool anew);
  // what the chat answers for a tool or the filter once the studio wrote it: the records are bound to it
  void bindPlugin(const apiClient& c, const std::string& id, const std::string& at);
  // tells and keeps what a change of the studio's setting went over (anew: what a restored chat held)
  void keepReplaced(const std::string& what, const json& replaced, bool anew = false);
  Error putValves(const apiClient& c, const std::string& tool, const std::string& at, const json& held,
                  const json& want);
  // the addresses, the queue file and the language: what the tools and the filter share
  json serviceValves(json valves) const;
  json commonValves(json valves) const;
  json filterValves(json valves) const;

  App& app_;
  Models& models_;
  const Card& card_;
  Learning* learning_;
  std::function<std::vector<json>()> suggestions_;
  std::function<json()> printerValves_;
  // what one run hands to every preset
  struct Run {
    std::vector<std::string> tools, filters;
    std::string system;
    // the system prompt with a mark where the models text goes, and that text: the studio's part of it
    std::string systemForm, modelsText;
    std::vector<json> suggestions, knowledge;
    bool memory = true;
    bool cloudMemory = false;
  } r_;
  ChatRecords rec_;
  std::string me_;  // the account the studio writes with
  std::set<std::string> foreignTools_;  // tools another account holds under the studio's ids
  std::vector<std::pair<std::string, std::string>> written_;  // the presets of this run and their models
  std::set<std::string> valvesPut_;  // the tools whose valves this run wrote
  bool cloudJudged_ = false;  // this run checked the cloud routes and told which it left as they are
  std::set<std::string> anew_;  // the tools and the filter the chat holds anew: their valves start from what it holds
};

}  // namespace tavro
