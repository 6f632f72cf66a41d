#pragma once
// Game pause: generation stops and the card is freed while a game uses it.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "tavro/platform/gpu.hpp"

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
  std::vector<gpuSample> engine();
  std::vector<gpuSample> memory();
  // The game's name (empty when none) and the studio's video memory in GiB.
  std::pair<std::string, double> game();
};

Result<gpuCounters> newGPUCounters(App& app);
// Engine (the SM share as "3D") and video memory samples from "nvidia-smi pmon -s um"
// output; card n is slots[n].
std::pair<std::vector<gpuSample>, std::vector<gpuSample>> parsePmon(const std::string& output,
                                                                    const std::vector<std::string>& slots);

bool gpuPauseOn(App& app);
gpuPauseState gpuPauseInfo(App& app);
Error setGPUPauseOn(App& app, bool on);
void setGPUPause(App& app, bool paused, const std::string& game, int64_t since, int64_t updated);
void touchGPUPause(App& app);
void writeGPUPause(App& app, const gpuPauseState& s);
fs::path gpuPauseFile(const App& app);
// Frees the video memory that ComfyUI and Ollama hold (twice, 5 s apart).
void unloadModels(App& app);

// The watch's state from pass to pass.
class GameWatch {
 public:
  GameWatch(App& app, gpuCounters c);
  ~GameWatch();
  // One pass after its 2-second wait.
  void pass();
  // Replaces the unload (tests); runs on its own thread.
  std::function<void()> unload;
  bool unloading() const { return unloading_->load(); }

 private:
  void startUnload();
  App& app_;
  gpuCounters c_;
  std::string candidate_;
  int candidateS_ = 0, freeS_ = 0;
  double baseline_ = -1;
  std::chrono::system_clock::time_point checkAt_{};
  std::shared_ptr<std::atomic<bool>> unloading_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tavro
