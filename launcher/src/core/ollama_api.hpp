#pragma once
// Every request the launcher sends to the running Ollama and ComfyUI.
#include <functional>
#include <string>
#include <vector>

#include "tavro/error.hpp"
#include "tavro/json.hpp"

namespace tavro {

struct App;

// "http://127.0.0.1:<port>" of the services, from the settings in force.
std::string ollamaBase(App& app);
std::string comfyBase(App& app);

// One JSON request to a local service; a status of 300 or more is the error
// "<method> <path>: <status> <answer cut to 300 bytes>".
Result<json> serviceCall(const std::string& base, const std::string& method, const std::string& path,
                         const json* body = nullptr);

// Ollama
Result<std::vector<std::string>> ollamaLoaded(const std::string& base);     // GET /api/ps
Error ollamaUnload(const std::string& base, const std::string& model);      // POST /api/generate keep_alive 0
Result<std::vector<std::string>> ollamaInstalled(const std::string& base);  // GET /api/tags
struct PullStatus {
  std::string status, digest;
  int64_t total = 0, completed = 0;
};
// POST /api/pull, streamed; a line with "error" ends it with that text.
Error ollamaPull(const std::string& base, const std::string& tag, const std::function<void(const PullStatus&)>& progress);
// DELETE /api/delete; its error text holds "not found" when the model is already gone.
Error ollamaDelete(const std::string& base, const std::string& tag);
bool isNotFound(const Error& e);

// ComfyUI
struct comfyQueueLen {
  int running = 0, pending = 0;
};
Result<comfyQueueLen> comfyQueue(const std::string& base);  // GET /queue
Error comfyFree(const std::string& base);                    // POST /free

}  // namespace tavro
