/*
 * Watches the running services and samples the machine for display. monitor looks for a dead
 * service on a timer, while liveLoop measures card, processor, memory and queues and stores the
 * result in app.live under app.mu, where liveInfo copies it out. Both learn what runs through
 * serviceStates, and services are addressed by position in that list, so the start order must
 * hold: 0 is asked as Ollama, 1 as ComfyUI, and 2 decides whether the queue files still count.
 */
#include "core/watchdog.hpp"

#include <algorithm>
#include <cmath>

#include "core/entry.hpp"
#include "core/service.hpp"
#include "core/toolenv.hpp"
#include "hardware/gpuperf.hpp"
#include "hardware/hardware.hpp"
#include "hardware/strutil.hpp"
#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "core/ollama_api.hpp"
#include "tavro/i18n.hpp"
#include "tavro/json.hpp"

namespace tavro {

namespace {

constexpr const char* kEmptyQueue = R"({"updated":0,"jobs":[]})";

QueueJob jobOf(const json& o) {
  QueueJob j;
  j.ID = jstr(o, "id");
  j.Who = jstr(o, "who");
  j.What = jstr(o, "what");
  j.Running = jbool(o, "running");
  j.WaitedS = jint(o, "waited_s");
  j.RunningS = jint(o, "running_s");
  j.EtaS = jint(o, "eta_s");
  j.LeftS = jint(o, "left_s");
  j.StartsInS = jint(o, "starts_in_s");
  return j;
}

}  // namespace

std::string servicePort(App& app, const char* key) {
  auto moved = app.ports();
  if (auto it = moved->find(key); it != moved->end()) return it->second;
  return app.config()->Get(key);
}

int64_t unixNow(App& app) {
  return std::chrono::duration_cast<std::chrono::seconds>(app.clock->now().time_since_epoch()).count();
}

std::vector<std::pair<std::string, bool>> serviceStates(App& app) {
  // When app.serviceStates is set it replaces the real service list entirely, and positions in its
  // result are read the same way.
  if (app.serviceStates) return app.serviceStates();
  std::vector<std::pair<std::string, bool>> out;
  for (auto& s : *app.services()) out.emplace_back(s->Name, s->Running());
  return out;
}

bool serviceRunning(App& app, size_t index) {
  auto st = serviceStates(app);
  return index < st.size() && st[index].second;
}

Live liveInfo(App& app) {
  std::lock_guard l(app.mu);
  return app.live;
}

std::vector<QueueJob> readQueue(App& app) {
  auto text = readFile(app.p.Data / "queue.json");
  if (!text.ok()) return {};
  auto doc = parseJSON(text.value);
  if (!doc.ok() || !doc.value.is_object()) return {};
  std::vector<QueueJob> jobs;
  if (auto* list = jfind(doc.value, "jobs"); list && list->is_array())
    for (auto& o : *list)
      if (o.is_object()) jobs.push_back(jobOf(o));
  auto updated = static_cast<int64_t>(jnum(doc.value, "updated"));
  // A list younger than 15 seconds counts even with service 2 down; an older one needs it running.
  // Updated at 1000, it passes unchecked at 1014 and depends on the service from 1015.
  if (unixNow(app) - updated < 15) return jobs;
  return serviceRunning(app, 2) ? jobs : std::vector<QueueJob>{};
}

std::vector<Activity> readActivity(App& app) {
  if (!serviceRunning(app, 2)) return {};
  auto text = readFile(app.p.Data / "activity.json");
  if (!text.ok()) return {};
  auto doc = parseJSON(text.value);
  if (!doc.ok() || !doc.value.is_object()) return {};
  std::vector<Activity> out;
  int64_t now = unixNow(app);
  if (auto* items = jfind(doc.value, "items"); items && items->is_array())
    for (auto& o : *items) {
      if (!o.is_object()) continue;
      Activity a{jstr(o, "kind"), jstr(o, "what"), jstr(o, "who"), jstr(o, "said"), jnum(o, "since")};
      // Since is cut to whole seconds: an item from 1000.7 is kept at 1899 and dropped at 1900, so
      // an entry left behind in the file disappears after 15 minutes.
      if (now - static_cast<int64_t>(a.Since) < 900) out.push_back(std::move(a));
    }
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.Since < b.Since; });
  return out;
}

void clearQueue(App& app) {
  writeFile(app.p.Data / "queue.json", kEmptyQueue, 0644);
  std::error_code ec;
  fs::remove(app.p.Data / "activity.json", ec);
}

void monitorTick(App& app) {
  // Outside the running phase a stopped service is no failure, as during a start.
  if (app.snapshot().phase != phaseRunning) return;
  for (auto& [name, running] : serviceStates(app)) {
    if (running) continue;
    app.log.printf("%s died:\n%s", name, readLastLines(app.p.Logs / (name + ".log"), 5));
    app.fail(format(T("%s остановился сам. «Перезапустить» или см. data\\logs\\%s.log"), name, name));
    return;
  }
}

void monitor(App& app) {
  while (app.pause(std::chrono::seconds(5))) monitorTick(app);
}

void liveDetect(App& app) {
  if (!app.gpu()->vendor.empty()) return;
  if (auto g = detectGPU(app); g.ok()) setGPU(app, g.value);
}

bool parseLiveSmi(const std::string& output, Live& l) {
  // Only the first line is read, so with several cards the first one counts. "NVIDIA X, 1024,
  // 8192, D, 37, 55, 81.2" gives GPU X, 1024 of 8192 used, driver D, load 37, temperature 55,
  // power 81.2.
  auto f = hw::split(hw::split(hw::trim(output), '\n')[0], ',');
  if (f.size() < 7) return false;
  for (auto& x : f) x = hw::trim(x);
  l.GPU = hw::startsWith(f[0], "NVIDIA ") ? f[0].substr(7) : f[0];
  l.VramUsed = hw::toInt(f[1]);
  l.VramTotal = hw::toInt(f[2]);
  l.Driver = f[3];
  l.GPUUtil = hw::toInt(f[4]);
  l.GPUTemp = hw::toInt(f[5]);
  if (!hw::parseReal(f[6], l.GPUPower)) l.GPUPower = 0;
  return true;
}

Live livePass(App& app, LiveSampler& s) {
  Live l;
  auto card = app.gpu();
  if (card->vendor == "amd") {
    l.GPU = hw::startsWith(card->name, "AMD ") ? card->name.substr(4) : card->name;
    l.VramTotal = card->vram;
    l.Driver = "AMD";
    auto load = adapterLoad(*app.gpuSys, card->luid);
    l.GPUUtil = load.pct;
    l.VramUsed = load.usedMiB;
    if (auto perf = gpuPerf(*app.gpuSys, "amd")) l.GPUTemp = static_cast<int64_t>(std::floor(perf->Temp + 0.5));
  } else {
    auto out = runHidden({"nvidia-smi",
                          "--query-gpu=name,memory.used,memory.total,driver_version,utilization.gpu,temperature.gpu,"
                          "power.draw",
                          "--format=csv,noheader,nounits"},
                         std::chrono::seconds(5));
    if (out.ok()) parseLiveSmi(out.value, l);
  }
  auto t = app.gpuSys->cpuTimes();
  // Load is the share of time not idle since the last pass: idle up 300 and total up 400 gives 100
  // * (1 - 0.75) = 25. The first pass has nothing to compare with, and a total that did not grow
  // would divide by zero, so CPU keeps its default then.
  if (t.ok && s.prev.ok && s.prev.total != 0 && s.prev.total < t.total)
    l.CPU = 100.0 * (1.0 - static_cast<double>(t.idle - s.prev.idle) / static_cast<double>(t.total - s.prev.total));
  if (t.ok) s.prev = t;
  auto mem = app.gpuSys->memory();
  if (mem.ok) {
    l.RAMTotal = static_cast<int64_t>(mem.total >> 20);
    // min keeps an avail above total from giving a negative or wrapped figure; used is then 0.
    l.RAMUsed = static_cast<int64_t>((mem.total - std::min(mem.avail, mem.total)) >> 20);
  }
  auto states = serviceStates(app);
  auto up = [&](size_t i) { return i < states.size() && states[i].second; };
  if (up(0)) {
    auto r = ollamaLoaded("http://127.0.0.1:" + servicePort(app, "OLLAMA_PORT"), std::chrono::seconds(2));
    if (r.ok()) l.Loaded = std::move(r.value);
  }
  if (up(1)) {
    auto r = comfyQueue("http://127.0.0.1:" + servicePort(app, "COMFYUI_PORT"), std::chrono::seconds(2));
    if (r.ok()) {
      l.QueueRunning = r.value.running;
      l.QueuePending = r.value.pending;
    }
  }
  l.Jobs = readQueue(app);
  return l;
}

void liveLoop(App& app) {
  liveDetect(app);
  LiveSampler s;
  do {
    // Measured before taking the lock, since a pass can wait seconds on nvidia-smi and the two
    // HTTP requests.
    Live l = livePass(app, s);
    {
      std::lock_guard lk(app.mu);
      app.live = std::move(l);
    }
    app.post();
  } while (app.pause(std::chrono::seconds(2)));
}

}  // namespace tavro
