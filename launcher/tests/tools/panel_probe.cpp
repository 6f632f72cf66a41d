// The panel alone, in front of a chat server, for the tests that put it before
// the real Open WebUI or in a browser: panel_probe <root> <panel port> <chat port> [ollama port].
// Prints "listening" once it serves, or with a panel port of 0, which takes a free one
// from the test kit, "listening <port>"; ends when killed. With an Ollama port it first starts
// the chat server on the chat port itself, as the launcher does (its command line and
// environment, the Open WebUI of <root>/runtime/venv-openwebui, its Redis before it), and ends
// them when killed.
// PANEL_PROBE_OTHERS=1: sign-in is on and only 127.0.0.1 is this machine, so the other loopback
// addresses are callers from the network.
// PANEL_PROBE_KEY=1: a line "key <local key>" follows, for a caller timed as the panel's own page.
// PANEL_PROBE_SIGNIN=1 (with an Ollama port): the chat it starts has sign-in on.
// PANEL_PROBE_BIND=<host>: the panel listens there (BIND_HOST) in place of 127.0.0.1.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/app.hpp"
#include "core/config.hpp"
#include "models/models.hpp"
#include "panel/models.hpp"
#include "panel/panel.hpp"
#include "services/cmdlines.hpp"
#include "services/service.hpp"
#include "services/webui_env.hpp"
#include "support/ports.hpp"

int main(int argc, char** argv) {
  using namespace tavro;
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: panel_probe <root> <panel port> <chat port> [ollama port]\n");
    return 2;
  }
  // SIGTERM is taken by a thread of its own below, which ends the chat server first
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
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
  const char* bind = std::getenv("PANEL_PROBE_BIND");
  app.setConfig(std::make_shared<const Config>(
      EnvMap{{"BIND_HOST", bind ? bind : "127.0.0.1"}, {"PANEL_PORT", port}, {"WEBUI_AUTH", "False"}}));
  Endpoints e;
  e.openwebui.port = std::stoi(argv[3]);
  app.setEndpoints(e);
  Service chat, redis;
  if (argc == 5) {
    e.ollama.port = std::stoi(argv[4]);
    app.setEndpoints(e);
    // PANEL_PROBE_SIGNIN=1: the chat starts with sign-in on, its first account signing up
    bool signIn = std::getenv("PANEL_PROBE_SIGNIN") != nullptr;
    auto cfg = std::make_shared<const Config>(app.config()->with(
        EnvMap{{"OPENWEBUI_PORT", argv[3]}, {"OLLAMA_PORT", argv[4]}, {"LANGUAGE", "en"},
               {"WEBUI_AUTH", signIn ? "True" : "False"}, {"ENABLE_SIGNUP", signIn ? "True" : "False"}}));
    app.setConfig(cfg);
    chat.Name = "openwebui";
    chat.Health = e.openwebui.url("/health");
    chat.Port = e.openwebui.port;
    chat.Timeout = chatServerStartLimit;  // as the launcher gives it
    chat.build = [&]() -> Result<Command> {
      auto env = webuiEnv(app.p, *cfg, e, WebuiInputs{});
      if (env.err) return {{}, env.err};
      return {webuiCommand(app.p, e.openwebui, std::move(env.value)), {}};
    };
    // the chat's Redis first, as the launcher starts it
    redis.Name = "redis";
    redis.Health = "unix:" + app.p.RedisSocket.string();
    redis.probe = [&] { return redisAnswers(app.p.RedisSocket); };
    redis.build = [&] { return redisCommand(app.p, *cfg); };
    if (Error err = redis.Start(app.p.Logs)) {
      std::fprintf(stderr, "panel_probe: %s\n", err.message().c_str());
      return 1;
    }
    if (Error err = chat.Start(app.p.Logs)) {
      std::fprintf(stderr, "panel_probe: %s\n", err.message().c_str());
      return 1;
    }
  }
  std::thread([&chat, &redis, term] {
    int sig = 0;
    sigwait(&term, &sig);
    chat.Stop();
    redis.Stop();
    std::_Exit(0);
  }).detach();
  bool others = std::getenv("PANEL_PROBE_OTHERS") != nullptr;
  if (others) {
    app.setConfig(std::make_shared<const Config>(app.config()->with(EnvMap{{"WEBUI_AUTH", "True"}})));
    app.chatSealed = true;
  }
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
  if (others) env.localPeer = [](const std::string& remote) { return remote.rfind("127.0.0.1:", 0) == 0; };
  Panel panel(std::move(env));
  std::thread t([&] { panel.serve(); });
  while (panel.listening().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (port == argv[2])
    std::printf("listening\n");
  else
    std::printf("listening %s\n", port.c_str());
  if (std::getenv("PANEL_PROBE_KEY")) std::printf("key %s\n", panel.localToken().c_str());
  std::fflush(stdout);
  t.join();
  return 0;
}
