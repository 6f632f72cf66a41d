#pragma once
// Where the three services answer for this run: one record per service, made from
// the settings and, once the port check has run, from the ports it chose.
#include <map>
#include <string>
#include <string_view>

#include "core/settings.hpp"

namespace tavro {

class Config;

struct Endpoint {
  std::string key;  // the settings key of its port
  int port = 0;
  bool moved = false;  // moved by the port check for this run only

  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port); }
  std::string base() const { return "http://" + hostPort(); }
  std::string url(std::string_view path) const { return base() + std::string(path); }
};

struct Endpoints {
  Endpoint ollama{std::string(settings::OllamaPort.key)}, comfyui{std::string(settings::ComfyuiPort.key)},
      openwebui{std::string(settings::OpenwebuiPort.key)};

  // The ports as the settings hold them.
  static Endpoints of(const Config& cfg);
  // Settings key -> port of the moved ones.
  std::map<std::string, std::string> moved() const;
  // In start order.
  Endpoint* byKey(std::string_view key);
};

}  // namespace tavro
