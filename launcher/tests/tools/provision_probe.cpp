// One provisioning run against a running chat server, for the tests that put it
// before the real Open WebUI: provision_probe <root>. The root holds the config
// (its settings name the ports) and the chat server's shipped files. Prints "ok"
// or the error; the exit code tells which. provision_probe --webui-env <root> prints the
// chat server's environment as the launcher builds it, one KEY=VALUE a line (and leaves the
// chat's own config.json in the root's data folder, as a start does); --redis-command <root>
// prints the working folder, the program and each argument of the chat's Redis as the launcher
// starts it, one a line (making its folder, as a start does); --webui-command <root> prints the chat
// server's program and arguments as the launcher starts it, as a JSON array; --refresh-suggestions <root>
// and --push-printers <root> write what the running studio writes on its own between runs (the learned
// suggestions, the 3D tool's printer valves) and print "ok" or the error. PROBE_CLOUD names the
// loopback fake that stands for both cloud providers.
// PROVISION_PROBE_RUNS=n: n runs in one process, the later ones as a refresh of the running
// studio does them (the chat's administrator already checked). A run that found admin@localhost
// with a password of the chat's own adds the line "password kept by the chat".
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "chat/bootstrap.hpp"
#include "chat/learning.hpp"
#include "chat/printers.hpp"
#include "chat/providers.hpp"
#include "chat/records.hpp"
#include "services/clients.hpp"
#include "chat/suggestions.hpp"
#include "core/app.hpp"
#include "core/config.hpp"
#include "services/chatadmin.hpp"
#include "services/cmdlines.hpp"
#include "services/progress.hpp"
#include "services/webui_config.hpp"
#include "services/webui_env.hpp"
#include "tavro/i18n.hpp"

namespace tavro {
const char* launcherTextTable();
}

int main(int argc, char** argv) {
  using namespace tavro;
  bool envOnly = argc == 3 && std::string(argv[1]) == "--webui-env";
  bool redisOnly = argc == 3 && std::string(argv[1]) == "--redis-command";
  bool commandOnly = argc == 3 && std::string(argv[1]) == "--webui-command";
  bool refreshOnly = argc == 3 && std::string(argv[1]) == "--refresh-suggestions";
  bool printersOnly = argc == 3 && std::string(argv[1]) == "--push-printers";
  if (argc != 2 && !envOnly && !redisOnly && !commandOnly && !refreshOnly && !printersOnly) {
    std::fprintf(stderr,
                 "usage: provision_probe [--webui-env | --redis-command | --webui-command | --refresh-suggestions | "
                 "--push-printers] <root>\n");
    return 2;
  }
  if (argc == 3) argv[1] = argv[2];
  registerTextTable(launcherTextTable());
  std::filesystem::create_directories(std::filesystem::path(argv[1]) / "data/logs");
  App app(newPaths(argv[1]));
  app.log.open(app.p.Logs / "launcher.log");
  auto cfg = loadConfig(app.p);
  if (cfg.err) {
    std::printf("%s\n", cfg.err.message().c_str());
    return 1;
  }
  app.setConfig(cfg.value);
  setLang(cfg.value->Get("LANGUAGE"));
  app.setEndpoints(Endpoints::of(*cfg.value));
  if (const char* fake = std::getenv("PROBE_CLOUD")) {
    cloudAPI().xai = std::string(fake) + "/v1";
    cloudAPI().openRouter = std::string(fake) + "/api/v1";
    chatConnections() = {cloudAPI().xai, cloudAPI().openRouter};
  }
  if (commandOnly) {
    Command c = webuiCommand(app.p, app.endpoints().openwebui, {});
    json line = json::array({c.program});
    for (const auto& a : c.args) line.push_back(a);
    std::printf("%s\n", line.dump().c_str());
    return 0;
  }
  if (redisOnly) {
    auto c = redisCommand(app.p, *cfg.value);
    if (c.err) {
      std::printf("%s\n", c.err.message().c_str());
      return 1;
    }
    std::printf("%s\n%s\n", c.value.dir.c_str(), c.value.program.c_str());
    for (const auto& a : c.value.args) std::printf("%s\n", a.c_str());
    return 0;
  }
  Card card;
  DownloadTracker progress(*app.clock, [] {});
  Models models(app, progress, card);
  if (envOnly) {
    // the inputs as the start gathers them
    WebuiInputs in;
    in.localModel = ollamaListedName(app.endpoints().ollama.base(), models.catalogs.localModel(*cfg.value));
    in.cloud = cloud(*cfg.value, in.localModel, foreignPresets(app.p));
    in.memory = learnEnv(app.p, *cfg.value);
    in.stored = storedChatConnections(app.p.WebuiData / "webui.db");
    auto env = webuiEnv(app.p, *cfg.value, app.endpoints(), in);
    if (env.err) {
      std::printf("%s\n", env.err.message().c_str());
      return 1;
    }
    for (const auto& line : env.value) std::printf("%s\n", line.c_str());
    return 0;
  }
  if (printersOnly) {
    Error e = pushPrinterValves(app.p, *cfg.value, app.endpoints().openwebui);
    std::printf("%s\n", e ? e.message().c_str() : "ok");
    return e ? 1 : 0;
  }
  if (refreshOnly) {
    refreshSuggestions(app.endpoints().openwebui, app.p, *cfg.value, [&] {
      return learnedSuggestions(app.p, *app.config(), models.catalogs.catalog(), app.log);
    }, app.log);
    std::printf("ok\n");
    return 0;
  }
  Bootstrap boot(app, models, card, nullptr, [&] {
    return suggestionsJSON(learnedSuggestions(app.p, *app.config(), models.catalogs.catalog(), app.log));
  });
  int runs = 1;
  if (const char* n = std::getenv("PROVISION_PROBE_RUNS")) runs = std::max(1, std::atoi(n));
  Error e;
  for (int i = 0; i < runs && !e; ++i) e = boot.bootstrap();
  std::printf("%s\n", e ? e.message().c_str() : "ok");
  if (chatPasswordKept(app.p, *app.config())) std::printf("password kept by the chat\n");
  return e ? 1 : 0;
}
