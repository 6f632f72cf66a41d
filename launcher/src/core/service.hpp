#pragma once
// One supervised child service.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tavro/error.hpp"

namespace tavro {

struct App;

struct Service {
  std::string name;
  std::string health;  // health URL polled until it answers
  std::chrono::milliseconds timeout{120000};
  // Builds the command line and environment of a start.
  std::function<Error(std::vector<std::string>& argv, std::vector<std::string>& env)> cmd;

  Error Start(App& app);
  void Stop();
  bool Running() const;

 private:
  mutable std::mutex mu_;
  int pid_ = 0;
};

// ollama, comfyui, openwebui in start order.
std::vector<std::shared_ptr<Service>> buildServices(App& app);

}  // namespace tavro
