#include "core/app.hpp"
#include "core/entry.hpp"

namespace tavro {

Error saveSetting(App& app, const std::string& key, const std::string& value) {
  if (Error e = writeSettings(app.p.Settings, {{key, value}})) return e;
  auto next = std::make_shared<Config>(*app.config());
  next->values[key] = value;
  app.setConfig(std::move(next));
  return {};
}

}  // namespace tavro
