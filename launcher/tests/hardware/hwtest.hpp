#pragma once
// An App over a temporary root with the shipped config and a fake machine.
#include <memory>

#include "core/app.hpp"
#include "core/config.hpp"
#include "../testutil.hpp"
#include "tavro/i18n.hpp"

namespace tavro {
const char* launcherTextTable();
}

namespace hwtest {

// Switches the texts to English (or back) with the launcher's own table.
inline void english(bool on) {
  static bool registered = false;
  if (!registered) tavro::registerTextTable(tavro::launcherTextTable()), registered = true;
  tavro::setLang(on ? "en" : "ru");
}

struct Rig {
  testutil::TempDir dir;
  tavro::platform::FakeGpuSystem machine;
  std::unique_ptr<tavro::App> app;

  Rig() {
    testutil::layRoot(dir.path);
    app = std::make_unique<tavro::App>(tavro::newPaths(dir.path));
    app->gpuSys = &machine;
    std::filesystem::create_directories(app->p.Logs);
    app->log.open(app->p.Logs / "launcher.log");
    reload();
  }
  // Overrides settings on top of the shipped ones.
  void set(const tavro::EnvMap& kv) {
    auto c = std::make_shared<tavro::Config>(*app->config());
    for (auto& [k, v] : kv) c->values[k] = v;
    app->setConfig(c);
  }
  std::string logText() const { return testutil::get(app->p.Logs / "launcher.log"); }
  void reload() {
    auto c = tavro::loadConfig(app->p);
    app->setConfig(c.value);
  }
  void card(int64_t vram, const std::string& name, const std::string& vendor = "nvidia") {
    app->setGPUFields({vram, name, vendor, ""});
  }
};

}  // namespace hwtest
