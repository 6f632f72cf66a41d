#pragma once
// Provisioning of the chat server: the three tools and the GPU-wait filter with
// their valves, the system prompt, the knowledge collections and the chat presets.
// Every run sends everything again; the chat server's state decides create or update.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "chat/learning.hpp"
#include "core/install_jobs.hpp"
#include "hardware/card.hpp"
#include "models/models.hpp"
#include "services/clients.hpp"
#include "tavro/json.hpp"

namespace tavro {

class HttpClient;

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
  void shareBase(const apiClient& c, const std::string& base);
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
    std::vector<json> suggestions, knowledge;
    bool memory = true;
    bool cloudMemory = false;
  } r_;
};

}  // namespace tavro
