#pragma once
// Game pause: generation stops and the card is freed while a game uses it.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "hardware/gamepause.hpp"
#include "tavro/platform/gpu.hpp"
#include "tavro/platform/process.hpp"

namespace tavro {

// One per-process counter value: percent for engines, bytes for memory.
struct gpuSample {
  uint32_t pid = 0;
  std::string luid;  // the adapter
  std::string eng;   // "3D" and others; empty for memory
  double v = 0;
};

// The program names that never count as a game, and the studio's own.
bool gameIgnored(const std::string& programName);
bool studioProcess(const std::string& programName);

struct gpuCounters {
  platform::GpuSystem* sys = nullptr;
  uint32_t self = 0;  // the launcher's process id: it and its children are the studio
  // PCI slots of the NVIDIA cards in bus order (nvidia-smi's numbering); their figures
  // come from "nvidia-smi pmon"
  std::vector<std::string> nvidiaSlots;
  // the process monitor in its repeat mode, shared by the copies of these counters
  struct Monitor;
  std::shared_ptr<Monitor> monitor;
  std::vector<gpuSample> engine();
  std::vector<gpuSample> memory();
  // The game's name (empty when none) and the studio's video memory in GiB.
  std::pair<std::string, double> game();

 private:
  // The monitor's latest interval, with its heading.
  std::string monitorRows();
};

// self: the launcher's own process id. NVIDIA cards that only nvidia-smi reports
// (no adapter in the system's lists) are watched through its process monitor.
Result<gpuCounters> newGPUCounters(platform::GpuSystem& sys, uint32_t self);
// The cards' slots from "nvidia-smi --query-gpu=pci.bus_id" output, in its order.
std::vector<std::string> parseBusIDs(const std::string& output);
// Engine (the SM share as "3D") and video memory samples from "nvidia-smi pmon -s um"
// output; card n is slots[n]. Rows led by a time ("-o T") count only for the latest one.
std::pair<std::vector<gpuSample>, std::vector<gpuSample>> parsePmon(const std::string& output,
                                                                    const std::vector<std::string>& slots);

// Frees the video memory that ComfyUI and Ollama hold (twice, 5 s apart);
// pause waits and says false when the process is quitting.
void unloadModels(const Endpoints& at, const std::function<bool(std::chrono::milliseconds)>& pause);

// The watch's state from pass to pass.
class GameWatch {
 public:
  // unload frees the card and runs on a thread of its own; none: unloadModels at the
  // App's endpoints.
  GameWatch(App& app, GamePause& state, gpuCounters c, std::function<void()> unload = nullptr);
  ~GameWatch();
  // One pass after its 2-second wait.
  void pass();
  bool unloading() const { return unloading_->load(); }

 private:
  void startUnload();
  App& app_;
  GamePause& state_;
  gpuCounters c_;
  std::function<void()> unload_;
  std::string candidate_;
  int candidateS_ = 0, freeS_ = 0;
  double baseline_ = -1;
  std::chrono::system_clock::time_point checkAt_{};
  std::shared_ptr<std::atomic<bool>> unloading_ = std::make_shared<std::atomic<bool>>(false);
};

// The watch loop: a pass every 2 s for the rest of the process.
void gpuWatch(App& app, GamePause& state);

}  // namespace tavro
