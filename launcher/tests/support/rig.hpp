#pragma once
// An App over a temporary root with the shipped config and a fake machine.
#include <memory>

#include "core/app.hpp"
#include "core/config.hpp"
#include "hardware/card.hpp"
#include "hardware/gpuhealth.hpp"
#include "hardware/hardware.hpp"
#include "hardware/tune.hpp"
#include "support/service_states.hpp"
#include "support/testutil.hpp"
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
  testutil::FakeServiceStates serviceStates;  // before the App: it outlives the App's loops
  std::unique_ptr<tavro::App> app;
  tavro::Card gpu;  // the detected card
  tavro::GpuHealthCache healthCache;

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
    app->setConfig(std::make_shared<const tavro::Config>(app->config()->with(kv)));
  }
  // The services' running states the loops see.
  void states(bool ollama, bool comfy, bool webui) {
    states([=] { return tavro::ServiceStates{{"ollama", ollama}, {"comfyui", comfy}, {"openwebui", webui}}; });
  }
  void states(std::function<tavro::ServiceStates()> fn) { serviceStates.answer(*app, std::move(fn)); }
  tavro::Catalog catalog() { return tavro::loadCatalog(app->p, app->log); }
  // The Ollama tag in force for the rig's card and machine.
  std::string localModel() {
    return tavro::localModel(*app->config(), gpu.snapshot().vram, tavro::totalRAMMB(*app->gpuSys), catalog());
  }
  // The tuning in force with the card memory given.
  tavro::Tuning tuning(int64_t vram) {
    tavro::CardInfo c = gpu.snapshot();
    c.vram = vram;
    return tavro::tuning(*app->config(), c, tavro::totalRAMMB(*app->gpuSys), catalog());
  }
  // The health report's view of this rig (no live figures).
  tavro::HealthInputs health() { return {*app->gpuSys, *app->clock, gpu.snapshot()}; }
  std::string logText() const { return testutil::get(app->p.Logs / "launcher.log"); }
  void reload() {
    auto c = tavro::loadConfig(app->p);
    app->setConfig(c.value);
  }
  void card(int64_t vram, const std::string& name, const std::string& vendor = "nvidia") {
    gpu.set(tavro::CardInfo{vram, name, vendor, ""});
  }
};

}  // namespace hwtest
