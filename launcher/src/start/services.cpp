// The services, put together from the layers below.
#include "chat/chatstart.hpp"
#include "chat/learning.hpp"
#include "chat/providers.hpp"
#include "chat/records.hpp"
#include "core/catalog.hpp"
#include "hardware/hardware.hpp"
#include "hardware/tune.hpp"
#include "services/clients.hpp"
#include "services/cmdlines.hpp"
#include "services/webui_env.hpp"
#include "start/start.hpp"

namespace tavro {

using namespace std::chrono_literals;

std::string currentLocalModel(Launcher& l, const Config& cfg) {
  return localModel(cfg, l.card.snapshot().vram, totalRAMMB(*l.app.gpuSys), loadCatalog(l.app.p, l.app.log));
}

WebuiInputs webuiInputs(Launcher& l, const Config& cfg, bool redis) {
  WebuiInputs in;
  in.redis = redis;
  in.localModel = ollamaListedName(l.app.endpoints().ollama.base(), currentLocalModel(l, cfg));
  in.cloud = cloud(cfg, in.localModel, foreignPresets(l.app.p));
  in.memory = learnEnv(l.app.p, cfg);
  in.stored = storedChatConnections(l.app.p.WebuiData / "webui.db");
  return in;
}

std::vector<std::shared_ptr<Service>> buildServices(Launcher& l) {
  App& app = l.app;
  auto cfg = app.config();  // the builders keep the settings in force now
  Endpoints at = app.endpoints();
  auto make = [&](const char* name, const Endpoint& e, const char* path, std::chrono::milliseconds timeout) {
    auto s = std::make_shared<Service>();
    s->Name = name;
    s->Health = e.url(path);
    s->Port = e.port;
    s->Timeout = timeout;
    s->clock = app.clock;
    return s;
  };
  auto ollama = make("ollama", at.ollama, "/api/version", 60s);
  ollama->build = [&l, cfg, at]() -> Result<Command> {
    Tuning t = tuning(*cfg, l.card.snapshot(), totalRAMMB(*l.app.gpuSys), loadCatalog(l.app.p, l.app.log));
    return {ollamaCommand(l.app.p, *cfg, at.ollama, {t.CtxLen, t.KeepAlive}), {}};
  };
  auto comfy = make("comfyui", at.comfyui, "/system_stats", 180s);
  comfy->build = [&l, cfg, at] {
    CardInfo card = l.card.snapshot();
    return comfyCommand(l.app.p, *cfg, at.comfyui, card.vendor, comfyCard(card));
  };
  // sign-in off ends no sign-in: without redis-server on the machine (an update in place, an
  // unpacked release) the chat runs without it, and the Status page says sign-in needs it
  bool withRedis = cfg->get(settings::WebuiAuth) || redisInstalled();
  auto webui = make("openwebui", at.openwebui, "/health", chatServerStartLimit);
  webui->build = [&l, cfg, at, withRedis]() -> Result<Command> {
    WebuiInputs in = webuiInputs(l, *cfg, withRedis);
    auto env = webuiEnv(l.app.p, *cfg, at, in);
    if (env.err) return {{}, env.err};
    noteChatStart(in.cloud.Default);
    return {webuiCommand(l.app.p, at.openwebui, std::move(env.value)), {}};
  };
  if (!withRedis) return {ollama, comfy, webui};
  // the chat's ended sign-ins live in it: started before the chat server, and the chat server goes
  // with it (Open WebUI takes every token while its Redis does not answer)
  auto redis = std::make_shared<Service>();
  redis->Name = "redis";
  redis->Health = "unix:" + app.p.RedisSocket.string();
  redis->Timeout = 30s;
  redis->clock = app.clock;
  redis->probe = [sock = app.p.RedisSocket] { return redisAnswers(sock); };
  redis->build = [&l, cfg] { return redisCommand(l.app.p, *cfg); };
  redis->watchAnswers = true;
  redis->onLost = [chat = std::weak_ptr<Service>(webui), &app] {
    app.log.line("redis lost: the chat server is stopped with it");
    if (auto c = chat.lock()) c->Stop();
  };
  return {ollama, comfy, redis, webui};
}

}  // namespace tavro
