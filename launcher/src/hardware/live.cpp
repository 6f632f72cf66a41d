#include "hardware/live.hpp"

#include <algorithm>
#include <cmath>

#include "hardware/gpuperf.hpp"
#include "hardware/hardware.hpp"
#include "services/clients.hpp"
#include "services/service.hpp"
#include "tavro/platform/process.hpp"
#include "tavro/strings.hpp"

namespace tavro {

void liveDetect(platform::GpuSystem& sys, Card& card) {
  if (card.known()) return;
  if (auto g = detectGPU(sys); g.ok()) card.set(g.value);
  else {
    CardInfo none;
    none.missing = g.err.message();
    card.set(none);
  }
}

bool parseLiveSmi(const std::string& output, Live& l) {
  auto row = smiRow(output, [](const std::vector<std::string>& f) {
    int64_t n;
    return f.size() >= 7 && parseInt(trim(f[2]), n);
  });
  if (!row) return false;
  auto& f = *row;
  for (auto& x : f) x = trim(x);
  l.GPU = f[0].starts_with("NVIDIA ") ? f[0].substr(7) : f[0];
  l.VramUsed = toInt(f[1]);
  l.VramTotal = toInt(f[2]);
  l.Driver = f[3];
  l.GPUUtil = toInt(f[4]);
  l.GPUTemp = toInt(f[5]);
  if (!parseReal(f[6], l.GPUPower)) l.GPUPower = 0;
  return true;
}

Live livePass(App& app, const Card& cardStore, LiveSampler& s) {
  Live l;
  CardInfo card = cardStore.snapshot();
  if (card.vendor == "amd") {
    l.GPU = card.name.starts_with("AMD ") ? card.name.substr(4) : card.name;
    l.VramTotal = card.vram;
    l.Driver = "AMD";
    auto load = adapterLoad(*app.gpuSys, card.luid);
    l.GPUUtil = load.pct;
    l.VramUsed = load.usedMiB;
    if (auto perf = gpuPerf(*app.gpuSys, "amd", card.luid)) l.GPUTemp = static_cast<int64_t>(std::floor(perf->Temp + 0.5));
  } else {
    // the figures of the card the tuning and ComfyUI are for
    auto out = runTool(withSmiCard({"nvidia-smi",
                                    "--query-gpu=name,memory.used,memory.total,driver_version,utilization.gpu,"
                                    "temperature.gpu,power.draw",
                                    "--format=csv,noheader,nounits"},
                                   comfyCard(card)),
                       std::chrono::seconds(5));
    if (out.ok()) parseLiveSmi(out.value, l);
    // every 2 s would fill the log: said once while it lasts
    bool stuck = out.err.is(platform::errStuck());
    if (stuck && !s.saidStuck) app.log.printf("gpu: %v", out.err);
    s.saidStuck = stuck;
  }
  auto t = app.gpuSys->cpuTimes();
  if (t.ok && s.prev.ok && s.prev.total != 0 && s.prev.total < t.total)
    l.CPU = 100.0 * (1.0 - static_cast<double>(t.idle - s.prev.idle) / static_cast<double>(t.total - s.prev.total));
  if (t.ok) s.prev = t;
  auto mem = app.gpuSys->memory();
  if (mem.ok) {
    l.RAMTotal = static_cast<int64_t>(mem.total >> 20);
    l.RAMUsed = static_cast<int64_t>((mem.total - std::min(mem.avail, mem.total)) >> 20);
  }
  auto states = serviceStates(app);
  auto up = [&](size_t i) { return i < states.size() && states[i].second; };
  bool chatUp = false;
  for (auto& [name, running] : states) chatUp = chatUp || (name == "openwebui" && running);
  Endpoints at = app.endpoints();
  if (up(0)) {
    auto r = ollamaLoaded(at.ollama.base(), std::chrono::seconds(2));
    if (r.ok()) l.Loaded = std::move(r.value);
    if (s.speed.path.empty()) s.speed.path = app.p.Logs / "ollama.log";
    s.speed.poll(*app.clock);
    l.LLMGen = s.speed.gen;
    l.LLMPrompt = s.speed.prompt;
    l.LLMActive = s.speed.active;
  }
  if (up(1)) {
    auto r = comfyQueue(at.comfyui.base(), std::chrono::seconds(2));
    if (r.ok()) {
      l.QueueRunning = r.value.running;
      l.QueuePending = r.value.pending;
    }
  }
  l.Jobs = readQueue(app.p.Data, unixNow(*app.clock), chatUp);
  return l;
}

void liveLoop(App& app, Card& card, LiveFeed& feed) {
  liveDetect(*app.gpuSys, card);
  LiveSampler s;
  do {
    feed.publish(livePass(app, card, s));
    app.post();
  } while (app.pause(std::chrono::seconds(2)));
}

Live LiveFeed::snapshot() const {
  std::lock_guard l(mu_);
  return live_;
}

void LiveFeed::publish(Live l) {
  std::lock_guard lk(mu_);
  live_ = std::move(l);
}

}  // namespace tavro
