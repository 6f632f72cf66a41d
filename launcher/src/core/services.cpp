#include "core/app.hpp"
#include "core/service.hpp"
#include "tavro/i18n.hpp"

namespace tavro {

// Supervision of the child services comes with the start sequence; until then
// no service can start.
Error Service::Start(App&) { return Error::make(T("службы не установлены")); }
void Service::Stop() {}
bool Service::Running() const { return false; }

std::vector<std::shared_ptr<Service>> buildServices(App&) {
  std::vector<std::shared_ptr<Service>> v;
  for (const char* n : {"ollama", "comfyui", "openwebui"}) {
    auto s = std::make_shared<Service>();
    s->name = n;
    v.push_back(s);
  }
  return v;
}

}  // namespace tavro
