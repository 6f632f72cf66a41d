#pragma once
// The one application object, alive for the whole process.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/paths.hpp"
#include "tavro/clock.hpp"
#include "tavro/log.hpp"
#include "tavro/platform/dialogs.hpp"
#include "tavro/platform/gpu.hpp"

namespace tavro {

class Gui;
struct Service;

enum Phase : int { phaseStopped = 0, phaseBusy = 1, phaseRunning = 2, phaseError = 3 };

// One generation job of the chat tools' GPU queue (data/queue.json).
struct QueueJob {
  std::string ID, Who, What;
  bool Running = false;
  int64_t WaitedS = 0, RunningS = 0, EtaS = 0, LeftS = 0, StartsInS = 0;
};

// The 2-second sample shown by tray and panel; filled by the live sampler.
// A value that is not measured is 0, empty or false.
struct Live {
  std::string GPU;     // without a leading "NVIDIA " or "AMD "
  std::string Driver;  // NVIDIA's driver version; "AMD" for AMD cards
  int64_t VramUsed = 0, VramTotal = 0;  // MiB
  int64_t GPUUtil = 0, GPUTemp = 0;     // percent, degrees C
  double GPUPower = 0;                  // watts
  double CPU = 0;                       // percent
  int64_t RAMUsed = 0, RAMTotal = 0;    // MiB
  std::vector<std::string> Loaded;      // models Ollama holds, in its order
  double LLMGen = 0, LLMPrompt = 0;     // tokens per second
  bool LLMActive = false;
  int64_t QueueRunning = 0, QueuePending = 0;
  std::vector<QueueJob> Jobs;
};

struct learnStats {
  int64_t Memories = 0, Users = 0, MemBytes = 0, Results = 0, JournalBytes = 0, KBFiles = 0, KBBytes = 0;
  bool valid = false;
};

// The game pause as held in gpuPause and written to data/gpu_pause.json.
struct gpuPauseState {
  bool Paused = false;
  std::string App;  // the game's program name
  int64_t Since = 0, Upd = 0;  // Unix seconds, 0 when not paused
};

struct DLState {
  std::string name;
  int64_t done = 0, total = 0;
  std::chrono::steady_clock::time_point start{};
  bool active = false, install = false;
};

struct Release {
  std::string version, url, sha256, notes;
  int64_t size = 0;
  std::vector<std::string> changes;
};

struct Snapshot {
  Phase phase = phaseStopped;
  std::string step, errMsg;
};

struct App {
  explicit App(Paths paths);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Paths p;

  // The merged settings; replaced whole (copy-and-swap), readers take the current one.
  std::shared_ptr<const Config> config() const { return cfg_.load(); }
  void setConfig(std::shared_ptr<const Config> c) { cfg_.store(std::move(c)); }

  Logger log;
  Clock* clock = &systemClock();
  // Cards, memory and processor figures of this machine (a fake in tests).
  platform::GpuSystem* gpuSys = &platform::systemGpu();
  std::unique_ptr<platform::Dialogs> dialogs;

  // ollama, comfyui, openwebui in start order; replaced whole only while none runs.
  std::shared_ptr<const std::vector<std::shared_ptr<Service>>> services() const { return services_.load(); }
  void setServices(std::vector<std::shared_ptr<Service>> s) {
    services_.store(std::make_shared<const std::vector<std::shared_ptr<Service>>>(std::move(s)));
  }

  std::unique_ptr<Gui> gui;
  std::mutex mu;    // guards what the user sees (fields below marked mu)
  std::mutex busy;  // install, start, stop and self-update are exclusive

  Phase phase = phaseStopped;  // mu
  std::string step;            // mu
  std::string errMsg;          // mu
  Live live;                   // mu
  learnStats learn;            // mu
  std::chrono::system_clock::time_point suggestedAt{};  // mu
  int64_t suggestedFrom = 0;                            // mu
  gpuPauseState gpuPause;                               // mu
  DLState dl;                                           // mu

  // Detected card, published together.
  struct GPUFields {
    int64_t vram = 0;
    std::string name, vendor, luid;
  };
  std::shared_ptr<const GPUFields> gpu() const { return gpu_.load(); }
  void setGPUFields(GPUFields g) { gpu_.store(std::make_shared<const GPUFields>(std::move(g))); }

  std::function<void()> onExit;
  // Names and running states of the services in start order; tests replace it
  // (empty: asks services()).
  std::function<std::vector<std::pair<std::string, bool>>()> serviceStates;
  std::map<std::string, int64_t> sizes;  // mu
  int dlPlan = 0, dlDoneN = 0;          // mu
  // Ports moved by the port check for this run (settings key -> port).
  std::shared_ptr<const std::map<std::string, std::string>> ports() const { return ports_.load(); }
  void setPorts(std::map<std::string, std::string> m) {
    ports_.store(std::make_shared<const std::map<std::string, std::string>>(std::move(m)));
  }
  std::shared_ptr<Release> update;             // mu
  std::string installErr;                      // mu
  std::map<std::string, std::string> idx;      // mu
  std::chrono::system_clock::time_point idxAt{};  // mu
  std::string idxDir;                          // mu

  // Phase accessors: short copies and updates under mu, then a redraw.
  Snapshot snapshot();
  Phase currentPhase();
  // Sets phase and step; the error text stays only in the error phase.
  void setPhase(Phase ph, const std::string& step = "");
  void setStep(const std::string& s);
  // Error phase with the text (the step stays), log line and a non-blocking box.
  void fail(const std::string& msg);
  // Asks the GUI thread for a redraw (or to run fn); nothing before the GUI exists.
  void post(std::function<void()> fn = nullptr);

  fs::path modelsDir() const;
  std::vector<fs::path> extraModelDirs() const;
  std::string version() const;

  // Set when the process is asked to stop; background loops end their waits.
  std::atomic<bool> quitting{false};
  // Sleeps up to d; returns false when the process is quitting.
  bool pause(std::chrono::milliseconds d);

 private:
  std::atomic<std::shared_ptr<const Config>> cfg_{std::make_shared<const Config>()};
  std::atomic<std::shared_ptr<const std::vector<std::shared_ptr<Service>>>> services_{
      std::make_shared<const std::vector<std::shared_ptr<Service>>>()};
  std::atomic<std::shared_ptr<const GPUFields>> gpu_{std::make_shared<const GPUFields>()};
  std::atomic<std::shared_ptr<const std::map<std::string, std::string>>> ports_{
      std::make_shared<const std::map<std::string, std::string>>()};
  std::mutex quitMu_;
  std::condition_variable quitCv_;

 public:
  // Wakes every pause().
  void wakeAll();
};

// The program's version: the build's own, or VERSION in the root for a "dev" build.
std::string programVersion(const fs::path& root);
// a < b for dotted versions, numerically part by part.
bool versionLess(const std::string& a, const std::string& b);

}  // namespace tavro
