// The panel alone, in front of a chat server, for the tests that put it before
// the real Open WebUI or in a browser: panel_probe <root> <panel port> <chat port>.
// Prints "listening" once it serves, or with a panel port of 0, which takes a free one
// from the test kit, "listening <port>"; ends when killed.
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "core/app.hpp"
#include "core/config.hpp"
#include "models/models.hpp"
#include "panel/models.hpp"
#include "panel/panel.hpp"
#include "support/ports.hpp"

int main(int argc, char** argv) {
  using namespace tavro;
  if (argc != 4) {
    std::fprintf(stderr, "usage: panel_probe <root> <panel port> <chat port>\n");
    return 2;
  }
  std::string port = argv[2];
  if (port == "0") {
    int free = fakes::claimPorts(1);
    if (free == 0) {
      std::fprintf(stderr, "panel_probe: no free port\n");
      return 1;
    }
    port = std::to_string(free);
  }
  std::filesystem::create_directories(std::filesystem::path(argv[1]) / "data/logs");
  App app(newPaths(argv[1]));
  app.log.open(app.p.Logs / "launcher.log");
  app.setConfig(std::make_shared<const Config>(
      EnvMap{{"BIND_HOST", "127.0.0.1"}, {"PANEL_PORT", port}, {"WEBUI_AUTH", "False"}}));
  Endpoints e;
  e.openwebui.port = std::stoi(argv[3]);
  app.setEndpoints(e);
  app.setPhase(phaseRunning);
  // the models page over the shipped catalog and the root's model folder; nothing is started
  Card card;
  DownloadTracker downloads{systemClock()};
  Models models(app, downloads, card);
  ModelsEnv me{app, models, downloads};
  me.applyModels = [] {};
  me.fetchSizes = [] {};
  ModelsPage page(std::move(me));
  PanelEnv env{app, nullptr, nullptr, nullptr};
  env.models = &page;
  Panel panel(std::move(env));
  std::thread t([&] { panel.serve(); });
  while (panel.listening().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (port == argv[2])
    std::printf("listening\n");
  else
    std::printf("listening %s\n", port.c_str());
  std::fflush(stdout);
  t.join();
  return 0;
}
