/*
 * Fills the ports of the three service endpoints from the settings and finds endpoints by key.
 */
#include "core/endpoints.hpp"

#include "core/config.hpp"

namespace tavro {

Endpoints Endpoints::of(const Config& cfg) {
  Endpoints e;
  for (Endpoint* p : {&e.ollama, &e.comfyui, &e.openwebui}) p->port = cfg.port(p->key);
  return e;
}

// Only endpoints marked moved are returned, keyed by their setting, with the port as text.
std::map<std::string, std::string> Endpoints::moved() const {
  std::map<std::string, std::string> out;
  for (const Endpoint* p : {&ollama, &comfyui, &openwebui})
    if (p->moved) out[p->key] = std::to_string(p->port);
  return out;
}

// The pointer leads into this object and is null for an unknown key.
Endpoint* Endpoints::byKey(std::string_view key) {
  for (Endpoint* p : {&ollama, &comfyui, &openwebui})
    if (p->key == key) return p;
  return nullptr;
}

}  // namespace tavro
