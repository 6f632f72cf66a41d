#include "core/app.hpp"
#include "core/entry.hpp"

namespace tavro {

Error saveSetting(App& app, const std::string& key, const std::string& value) {
  // one lock over the file and the in-memory copy, so concurrent saves keep both changes
  std::lock_guard l(settingsLock());
  if (Error e = writeSettings(app.p.Settings, {{key, value}})) return e;
  auto next = std::make_shared<Config>(*app.config());
  next->values[key] = value;
  app.setConfig(std::move(next));
  return {};
}

}  // namespace tavro
