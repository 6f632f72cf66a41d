/*
 * Samples the machine every two seconds and hands the result to its readers. liveLoop detects the
 * card, then has livePass build a fresh Live from the card, processor, memory, services and job
 * queue, and publishes it through LiveFeed. What must outlast a pass, such as the running
 * nvidia-smi, the last processor times and the last service answers, sits in LiveSampler. Reading
 * goes back the other way too: snapshot() counts its calls, and the loop uses that count to decide
 * whether the services are asked.
 */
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

// A row counts when it has seven fields and a whole number as total memory, so warnings are
// skipped. "NVIDIA GeForce RTX 4090, 1024, 24564, 581.29, 7, 45, 60.5" gives the name "GeForce RTX
// 4090" and 60.5 W; a power field that does not parse gives 0.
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

namespace {

// The rows come every 2 s; none for this long means the tool is stuck with its card.
constexpr auto kSmiStale = std::chrono::seconds(10);
// Without this wait, a machine where the tool cannot start would try a new process on each pass.
constexpr auto kSmiRetry = std::chrono::seconds(30);

// The card figures from nvidia-smi, one process for the sampler's whole life: its repeat mode
// prints a row every 2 s into a pipe that a pass reads, instead of a process a pass.
void smiFigures(App& app, const CardInfo& card, LiveSampler& s, Live& l) {
  // the figures of the card the tuning and ComfyUI are for
  auto argv = withSmiCard({"nvidia-smi",
                           "--query-gpu=name,memory.used,memory.total,driver_version,utilization.gpu,"
                           "temperature.gpu,power.draw",
                           "--format=csv,noheader,nounits"},
                          comfyCard(card));
  argv.insert(argv.end(), {"-lms", "2000"});
  auto now = app.clock->now();
  // Other arguments mean another card: the old process is dropped here so that the block below
  // starts one for the new card.
  if (s.smi && s.smiArgs != argv) s.smi.reset();
  if (!s.smi && now >= s.retryAt) {
    auto f = platform::startFeed(argv);
    if (f.ok()) {
      s.smi = std::move(f.value);
      s.smiArgs = argv;
      // Counts the stale time from the launch, so a new process is not reported stuck before its
      // first row.
      s.cardAt = now;
      s.smi->await(std::chrono::seconds(5));  // its first row, so the first pass has figures
    } else {
      s.retryAt = now + kSmiRetry;
    }
  }
  if (s.smi) {
    auto lines = split(s.smi->take(), '\n');
    // Newest first: the last row that parses wins, and older ones from the same read are ignored.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      Live row;
      if (!parseLiveSmi(*it, row)) continue;
      s.card = row;
      s.cardAt = now;
      break;
    }
    // Checked after the output is taken, so a last row still counts. With that row at 0 s, its
    // figures show until 10 s, then stay empty until the restart at 30 s.
    if (s.smi->ended()) {
      s.smi.reset();
      s.retryAt = now + kSmiRetry;
    }
  }
  bool fresh = now - s.cardAt <= kSmiStale;
  // every 2 s would fill the log: said once while it lasts
  bool stuck = s.smi && !fresh;
  if (stuck && !s.saidStuck) app.log.printf("gpu: nvidia-smi has given no figures for %d s", kSmiStale.count());
  s.saidStuck = stuck;
  // The zero time means no process has ever started; the age alone could pass for fresh on a clock
  // that reads close to its own zero.
  if (!fresh || (!s.smi && s.cardAt == Clock::time_point{})) return;
  l.GPU = s.card.GPU;
  l.VramUsed = s.card.VramUsed;
  l.VramTotal = s.card.VramTotal;
  l.Driver = s.card.Driver;
  l.GPUUtil = s.card.GPUUtil;
  l.GPUTemp = s.card.GPUTemp;
  l.GPUPower = s.card.GPUPower;
}

}  // namespace

Live livePass(App& app, const Card& cardStore, LiveSampler& s) {
  Live l;
  CardInfo card = cardStore.snapshot();
  // Any vendor other than "amd", an undetected card included, takes the nvidia-smi path.
  if (card.vendor == "amd") {
    l.GPU = card.name.starts_with("AMD ") ? card.name.substr(4) : card.name;
    l.VramTotal = card.vram;
    l.Driver = "AMD";
    auto load = adapterLoad(*app.gpuSys, card.luid);
    l.GPUUtil = load.pct;
    l.VramUsed = load.usedMiB;
    if (auto perf = gpuPerf(*app.gpuSys, "amd", card.luid)) l.GPUTemp = static_cast<int64_t>(std::floor(perf->Temp + 0.5));
  } else {
    smiFigures(app, card, s, l);
  }
  auto t = app.gpuSys->cpuTimes();
  // Load is the part of the elapsed time that was not idle: total up 800 and idle up 600 gives
  // 25%. The first pass has nothing to compare with and leaves 0, and a total that did not grow
  // would divide by zero.
  if (t.ok && s.prev.ok && s.prev.total != 0 && s.prev.total < t.total)
    l.CPU = 100.0 * (1.0 - static_cast<double>(t.idle - s.prev.idle) / static_cast<double>(t.total - s.prev.total));
  if (t.ok) s.prev = t;
  auto mem = app.gpuSys->memory();
  if (mem.ok) {
    l.RAMTotal = static_cast<int64_t>(mem.total >> 20);
    // Capping the available memory at the total keeps the used figure from going below zero.
    l.RAMUsed = static_cast<int64_t>((mem.total - std::min(mem.avail, mem.total)) >> 20);
  }
  auto states = serviceStates(app);
  // Ollama and ComfyUI are found by position, 0 and 1, so the order of serviceStates matters here;
  // an index past the end counts as down.
  auto up = [&](size_t i) { return i < states.size() && states[i].second; };
  bool chatUp = false;
  for (auto& [name, running] : states) chatUp = chatUp || (name == "openwebui" && running);
  Endpoints at = app.endpoints();
  if (up(0)) {
    // When the query is skipped or fails, the previous list stays in the sampler and is shown
    // again.
    if (s.askServices)
      if (auto r = ollamaLoaded(at.ollama.base(), std::chrono::seconds(2)); r.ok()) s.loaded = std::move(r.value);
    l.Loaded = s.loaded;
    if (s.speed.path.empty()) s.speed.path = app.p.Logs / "ollama.log";
    s.speed.poll(*app.clock);
    l.LLMGen = s.speed.gen;
    l.LLMPrompt = s.speed.prompt;
    l.LLMActive = s.speed.active;
  }
  if (up(1)) {
    if (s.askServices)
      if (auto r = comfyQueue(at.comfyui.base(), std::chrono::seconds(2)); r.ok()) {
        s.queueRunning = r.value.running;
        s.queuePending = r.value.pending;
      }
    l.QueueRunning = s.queueRunning;
    l.QueuePending = s.queuePending;
  }
  l.Jobs = readQueue(app.p.Data, unixNow(*app.clock), chatUp);
  return l;
}

void liveLoop(App& app, Card& card, LiveFeed& feed) {
  liveDetect(*app.gpuSys, card);
  LiveSampler s;
  uint64_t seen = feed.reads();
  int unread = 0;
  do {
    // nobody has looked for five passes: the services' own figures wait (a connection each a pass)
    uint64_t reads = feed.reads();
    unread = reads == seen ? unread + 1 : 0;
    seen = reads;
    // The sixth pass in a row without a read is the first to skip the queries; one snapshot()
    // brings them back on the next pass.
    s.askServices = unread <= 5;
    feed.publish(livePass(app, card, s));
    app.post();
  } while (app.pause(std::chrono::seconds(2)));
}

Live LiveFeed::snapshot() const {
  std::lock_guard l(mu_);
  ++reads_;
  return live_;
}

size_t LiveFeed::jobs() const {
  std::lock_guard l(mu_);
  return live_.Jobs.size();
}

void LiveFeed::publish(Live l) {
  std::lock_guard lk(mu_);
  live_ = std::move(l);
}

}  // namespace tavro
