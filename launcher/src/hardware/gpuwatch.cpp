/*
 * Decides every two seconds whether a game is using the graphics card, and pauses generation while
 * one does. gpuWatch builds the counters and calls GameWatch::pass after each wait; pass asks
 * gpuCounters::game for a game's name and the studio's video memory, and moves the shared
 * GamePause state accordingly. The samples come from the system, with nvidia-smi's process monitor
 * replacing them for NVIDIA cards. A new pause also starts an unload on a detached thread, which
 * shares an atomic flag with the watch so that one unload runs at a time.
 */
#include "hardware/gpuwatch.hpp"

#include <cctype>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "hardware/hardware.hpp"
#include "services/clients.hpp"
#include "services/service.hpp"
#include "tavro/fmt.hpp"
#include "tavro/platform/crash.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/strings.hpp"

namespace tavro {

namespace {

// Program names compared lower-case and without ".exe".
const std::set<std::string>& ignoreList() {
  static const std::set<std::string> s = {
      "discord", "discordptb", "discordcanary", "discord_clips", "python", "pythonw", "ollama", "ollama app",
      "llama-server", "msedgewebview2", "dwm", "csrss", "explorer", "searchhost", "shellexperiencehost",
      "startmenuexperiencehost", "textinputhost", "tavro-studio", "nvidia overlay", "nvcontainer",
      "applicationframehost", "widgets", "lockapp", "radeonsoftware", "amdrsserv", "amdow", "atieclxx", "amdrssrcext",
      // the Linux desktop's own compositors and shells
      "xorg", "xwayland", "gnome-shell", "kwin_wayland", "kwin_x11", "plasmashell", "mutter", "sway", "hyprland",
      "weston", "cinnamon", "xfwm4", "picom"};
  return s;
}

// Lower case, without ".exe", and Python's versioned names (python3.12) as plain "python".
std::string bareName(const std::string& name) {
  // "Python3.12.exe" becomes "python3.12", then "python" since the rest is digits and dots;
  // "python-tool" keeps its name.
  std::string n = lower(name);
  if (n.size() > 4 && n.compare(n.size() - 4, 4, ".exe") == 0) n.resize(n.size() - 4);
  for (std::string base : {"pythonw", "python"}) {
    if (!n.starts_with(base) || n.size() == base.size()) continue;
    std::string ver = n.substr(base.size());
    if (std::isdigit(static_cast<unsigned char>(ver[0])) && ver.find_first_not_of("0123456789.") == std::string::npos)
      return base;
  }
  return n;
}

}  // namespace

bool gameIgnored(const std::string& name) { return ignoreList().count(bareName(name)) > 0; }

// Goes by the name alone, so a python that the launcher did not start counts as the studio too.
bool studioProcess(const std::string& name) {
  std::string n = bareName(name);
  return n == "ollama" || n == "python" || n == "llama-server";
}

std::vector<gpuSample> gpuCounters::engine() {
  std::vector<gpuSample> out;
  for (auto& e : sys->engineSamples())
    if (e.pid) out.push_back({e.pid, e.adapter, e.engine, e.pct});
  return out;
}

std::vector<gpuSample> gpuCounters::memory() {
  std::vector<gpuSample> out;
  for (auto& m : sys->processMemory())
    if (m.pid) out.push_back({m.pid, m.adapter, "", static_cast<double>(m.vram)});
  return out;
}

std::pair<std::vector<gpuSample>, std::vector<gpuSample>> parsePmon(const std::string& output,
                                                                    const std::vector<std::string>& slots) {
  std::vector<gpuSample> eng, mem;
  std::vector<std::string> cols;
  std::string time;
  auto col = [&](const std::vector<std::string>& f, const char* name) -> std::string {
    auto it = std::find(cols.begin(), cols.end(), name);
    size_t i = static_cast<size_t>(it - cols.begin());
    return it == cols.end() || i >= f.size() ? "" : f[i];
  };
  for (auto& raw : split(output, '\n')) {
    std::istringstream in(raw);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    if (f.empty()) continue;
    if (f[0].starts_with("#")) {
      // the first heading names the columns ("# gpu pid", or "#Time gpu pid" with the time)
      if (cols.empty()) {
        // "# gpu pid" splits into "#" and the names: the emptied first word is dropped, which
        // leaves gpu at index 0, where the rows have it.
        f[0].erase(0, 1);
        for (auto& w : f)
          if (!w.empty()) cols.push_back(w);
      }
      continue;
    }
    if (cols.empty()) continue;
    if (std::string t = col(f, "Time"); !t.empty() && t != time) {
      // a later interval: what came before it is past
      time = t;
      eng.clear();
      mem.clear();
    }
    int64_t pid = toInt(col(f, "pid")), gpu = 0;
    if (pid <= 0 || pid > UINT32_MAX || !parseInt(col(f, "gpu"), gpu) || gpu < 0) continue;
    std::string luid = static_cast<size_t>(gpu) < slots.size() ? slots[gpu] : format("nvidia:%d", gpu);
    auto p = static_cast<uint32_t>(pid);
    // every listed process holds a context on its card, busy or not ("-" reads 0)
    eng.push_back({p, luid, "3D", static_cast<double>(toInt(col(f, "sm")))});
    // Turns megabytes into bytes, the unit of the system's samples: an fb of 2048 reads as 2 GiB
    // in game().
    mem.push_back({p, luid, "", static_cast<double>(toInt(col(f, "fb"))) * (1 << 20)});
  }
  return {eng, mem};
}

// Created by the first monitorRows call; counters copied after that share the one running tool,
// while copies made earlier would each start their own.
struct gpuCounters::Monitor {
  std::unique_ptr<platform::OutputFeed> feed;
  std::string heading, rows;
  int idle = 0;      // passes without a row
  int restartIn = 0;  // passes before an ended monitor is started again
};

std::string gpuCounters::monitorRows() {
  // a pass every 2 s: five without rows is a stuck tool, fifteen is the wait before another start
  constexpr int kStale = 5, kRetry = 15;
  if (!monitor) monitor = std::make_shared<Monitor>();
  auto& m = *monitor;
  // restartIn begins at 0, so the first pass starts the tool at once. After a failure or an end it
  // counts down from 15, about 30 s at the watch's pace.
  if (!m.feed && --m.restartIn <= 0) {
    auto f = platform::startFeed({"nvidia-smi", "pmon", "-d", "2", "-s", "um", "-o", "T"});
    if (f.ok()) {
      m.feed = std::move(f.value);
      m.feed->await(std::chrono::seconds(5));  // its first interval, for the first pass
      m.idle = 0;
    } else {
      m.restartIn = kRetry;
    }
  }
  if (!m.feed) return "";
  std::string got = m.feed->take();
  if (m.feed->ended()) {
    m.feed.reset();
    m.restartIn = kRetry;
  }
  // the heading comes once, at the tool's start
  if (m.heading.empty())
    for (auto& line : split(got, '\n'))
      if (line.starts_with("#")) {
        // Later output holds rows without a heading, and parsePmon drops rows until it has column
        // names, so the line is kept and put before each batch.
        m.heading = line + "\n";
        break;
      }
  if (got.find_first_not_of(" \n") != std::string::npos) {
    m.rows = m.heading + got;
    m.idle = 0;
  } else if (++m.idle > kStale) {
    // The previous rows stand in for up to five empty passes; the sixth drops them, so a stuck
    // tool cannot hold a pause for good.
    m.rows.clear();
  }
  return m.rows;
}

std::pair<std::string, double> gpuCounters::game() {
  auto eng = engine();
  auto mem = memory();
  if (!nvidiaSlots.empty()) {
    // NVIDIA's driver reports no per-process engine time in fdinfo: nvidia-smi's process
    // monitor stands in for those cards (and replaces whatever fdinfo says of them)
    auto onNvidia = [&](const gpuSample& s) {
      return std::find(nvidiaSlots.begin(), nvidiaSlots.end(), s.luid) != nvidiaSlots.end();
    };
    std::erase_if(eng, onNvidia);
    std::erase_if(mem, onNvidia);
    auto [e, m] = parsePmon(monitorRows(), nvidiaSlots);
    eng.insert(eng.end(), e.begin(), e.end());
    mem.insert(mem.end(), m.begin(), m.end());
  }
  // names and studio membership, for this pass only
  std::map<uint32_t, std::pair<std::string, bool>> cache;
  // A process is the studio's by its name or by having the launcher as an ancestor. The hop limit
  // ends the walk if parent ids form a loop. The returned reference stays valid while the cache
  // grows, as std::map does not move its entries.
  auto info = [&](uint32_t pid) -> const std::pair<std::string, bool>& {
    auto it = cache.find(pid);
    if (it != cache.end()) return it->second;
    std::string path = sys->processPath(pid);
    std::string name = path.empty() ? format("PID %d", pid) : fs::path(path).filename().string();
    bool studio = studioProcess(name);
    for (uint32_t p = pid, hops = 0; !studio && p > 1 && hops < 64; p = sys->parentPID(p), ++hops)
      if (p == self) studio = true;
    return cache[pid] = {name, studio};
  };
  std::set<std::string> studioAdapters;
  for (auto& s : eng)
    if (info(s.pid).second) studioAdapters.insert(s.luid);
  // A game on a card the studio does not use takes nothing from it, so only the studio's adapters
  // count. With no studio process in the engine samples, every adapter does.
  auto counts = [&](const gpuSample& s) { return studioAdapters.empty() || studioAdapters.count(s.luid) > 0; };
  std::map<uint32_t, double> load, vram;
  for (auto& s : eng)
    if (s.eng == "3D" && counts(s)) load[s.pid] += s.v;
  double studioVram = 0;
  for (auto& s : mem) {
    if (!counts(s)) continue;
    double gib = s.v / double(1ull << 30);
    vram[s.pid] += gib;
    if (info(s.pid).second) studioVram += gib;
  }
  std::string best;
  double bestLoad = 0;
  for (auto& [pid, l] : load) {
    double v = vram.count(pid) ? vram[pid] : 0;
    // A light load needs memory to back it: 12 % with 2 GiB passes, 12 % with 1 GiB does not, and
    // from 30 % the load alone is enough.
    if (!(l >= 30 || (l >= 10 && v >= 1.5))) continue;
    auto& [name, studio] = info(pid);
    if (name.empty() || studio || gameIgnored(name)) continue;
    if (best.empty() || l > bestLoad) best = name, bestLoad = l;
  }
  return {best, studioVram};
}

std::vector<std::string> parseBusIDs(const std::string& output) {
  std::vector<std::string> out;
  for (auto& line : split(output, '\n')) {
    std::string id = lower(trim(line));
    // nvidia-smi writes an eight-digit domain ("00000000:01:00.0"); sysfs names four
    auto colon = id.find(':');
    // "00000000:01:00.0" has its first colon at 8, so the text from 4 on is kept: "0000:01:00.0".
    if (colon != std::string::npos && colon > 4) id = id.substr(colon - 4);
    // only a slot reads as one (dddd:bb:dd.f): a warning the tool prints before its rows is none
    bool slot = id.size() == 12 && id[4] == ':' && id[7] == ':' && id[10] == '.';
    for (size_t i = 0; slot && i < id.size(); ++i)
      if (i != 4 && i != 7 && i != 10) slot = std::isxdigit(static_cast<unsigned char>(id[i])) != 0;
    if (slot) out.push_back(id);
  }
  return out;
}

Result<gpuCounters> newGPUCounters(platform::GpuSystem& sys, uint32_t self) {
  gpuCounters c;
  c.sys = &sys;
  c.self = self;
  bool any = false;
  for (auto& a : sys.adapters()) {
    if (a.vendorID) any = true;
    if (a.vendorID == vendorID("nvidia")) c.nvidiaSlots.push_back(a.id);
  }
  if (c.nvidiaSlots.empty()) {
    // no NVIDIA adapter listed (say, beside an integrated one), yet the driver's own tool may see the cards
    auto out = runTool({"nvidia-smi", "--query-gpu=pci.bus_id", "--format=csv,noheader"}, std::chrono::seconds(10));
    if (out.ok()) c.nvidiaSlots = parseBusIDs(out.value);
  }
  if (!any && c.nvidiaSlots.empty()) return {{}, Error::make("no graphics adapter to watch")};
  // Slots of equal width sort as text in bus order; parsePmon takes a card's number as the index
  // into this list.
  std::sort(c.nvidiaSlots.begin(), c.nvidiaSlots.end());  // nvidia-smi numbers the cards in PCI bus order
  c.engine();  // the base for the first pass's shares
  return {c, {}};
}

void unloadModels(const Endpoints& at, const std::function<bool(std::chrono::milliseconds)>& pause) {
  for (int round = 0; round < 2; ++round) {
    comfyFree(at.comfyui.base(), std::chrono::seconds(10));
    // A failed listing skips Ollama for this round; the second round asks again and also catches
    // models loaded in between.
    if (auto ps = ollamaLoaded(at.ollama.base(), std::chrono::seconds(10)); ps.ok())
      for (auto& name : ps.value) ollamaUnload(at.ollama.base(), name, std::chrono::seconds(10));
    pause(std::chrono::seconds(5));
  }
}

GameWatch::GameWatch(App& app, GamePause& state, gpuCounters c, std::function<void()> unload)
    : app_(app), state_(state), c_(c), unload_(std::move(unload)) {
  if (!unload_)
    unload_ = [&app] { unloadModels(app.endpoints(), [&app](std::chrono::milliseconds d) { return app.pause(d); }); };
}

GameWatch::~GameWatch() = default;

void GameWatch::startUnload() {
  if (unloading_->exchange(true)) return;
  checkAt_ = app_.clock->now() + std::chrono::seconds(15);
  baseline_ = -1;
  // The thread holds its own copies of the flag and the function and no pointer to this object, so
  // GameWatch may go while it runs.
  auto flag = unloading_;
  auto fn = unload_;
  platform::guardedThread([flag, fn] {
    platform::nameThread("gpu-unload");
    fn();
    flag->store(false);
  }).detach();
}

void GameWatch::pass() {
  auto st = state_.snapshot();
  bool anyUp = false;
  for (auto& [name, up] : serviceStates(app_)) anyUp = anyUp || up;
  // Switching the setting off or having no service up ends a pause at once, without the 20-second
  // wait.
  if (!app_.config()->get(settings::GpuPause) || !anyUp) {
    if (st.Paused) state_.set(false, "", 0, 0);
    candidateS_ = 0;
    freeS_ = 0;
    return;
  }
  auto [name, studioVram] = c_.game();
  // The studio's memory is judged after the unload has finished and 15 s have passed. The first
  // such pass sets the baseline; with 2 GiB there, 3.1 triggers another unload and 2.9 does not.
  // startUnload clears the baseline, so it is measured anew.
  if (st.Paused && !unloading_->load() && app_.clock->now() > checkAt_) {
    if (baseline_ < 0) {
      baseline_ = studioVram;
    } else if (studioVram > baseline_ + 1) {
      app_.log.printf("gpu pause: the studio took %.1f GB of video memory again (%.1f after the unload), unloading",
                      studioVram, baseline_);
      startUnload();
    }
  }
  if (!name.empty() && !st.Paused) {
    if (name != candidate_) candidate_ = name, candidateS_ = 0;
    // A name must hold for three passes in a row (2, 4, 6) before the pause; another name starts
    // over.
    candidateS_ += 2;
    if (candidateS_ < 6) return;
    app_.log.printf("gpu pause: %s uses the graphics card", name);
    int64_t now = unixNow(*app_.clock);
    // The pause is set before the unload starts, since generation still going on could load the
    // models again.
    state_.set(true, name, now, now);
    startUnload();
    freeS_ = 0;
    return;
  }
  if (name.empty() && st.Paused) {
    // The tenth pass in a row without a game ends the pause, so a loading screen or a short drop
    // in load does not.
    freeS_ += 2;
    if (freeS_ < 20) {
      state_.touch();
      return;
    }
    app_.log.printf("gpu pause: %s closed, generation goes on", st.App);
    state_.set(false, "", 0, 0);
    candidateS_ = 0;
    return;
  }
  if (!name.empty() && st.Paused) {
    state_.touch();
    freeS_ = 0;
    return;
  }
  candidate_.clear();
  candidateS_ = 0;
}

void gpuWatch(App& app, GamePause& state) {
  auto c = newGPUCounters(*app.gpuSys, static_cast<uint32_t>(app.selfPid));
  // Without counters the watch ends here, before its first pass, and leaves the pause state as it
  // was.
  if (!c.ok()) {
    app.log.printf("gpu watch: %v", c.err);
    return;
  }
  GameWatch w(app, state, c.value);
  while (app.pause(std::chrono::seconds(2))) w.pass();
}

}  // namespace tavro
