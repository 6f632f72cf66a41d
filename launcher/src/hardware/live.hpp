#pragma once
// The live sampler: the 2-second figures shown by tray and panel.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "hardware/card.hpp"
#include "hardware/llmspeed.hpp"
#include "services/chatfiles.hpp"
#include "tavro/clock.hpp"
#include "tavro/platform/gpu.hpp"
#include "tavro/platform/process.hpp"

namespace tavro {

// One sample. A value that is not measured is 0, empty or false.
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

// The latest sample, shared by the sampler and its readers.
class LiveFeed {
 public:
  Live snapshot() const;
  void publish(Live l);
  // The generation jobs of the latest sample, for the tray: not a read of the figures.
  size_t jobs() const;
  // How many times the sample was read: the sampler asks the services only while someone does.
  uint64_t reads() const { return reads_.load(); }

 private:
  mutable std::mutex mu_;
  mutable std::atomic<uint64_t> reads_{0};
  Live live_;
};

// The sampler's state kept from pass to pass.
struct LiveSampler {
  platform::CpuTimes prev;
  llmSpeed speed;  // follows data/logs/ollama.log
  bool saidStuck = false;  // the card's tool is stuck, and the log was told
  // nvidia-smi in its repeat mode, the arguments it was started with, its latest figures and when
  // they came; a tool that ended is started again once its retry time has come
  std::unique_ptr<platform::OutputFeed> smi;
  std::vector<std::string> smiArgs;
  Live card;
  Clock::time_point cardAt{}, retryAt{};
  // Ollama's and ComfyUI's figures are asked for while the sample is read, and kept meanwhile
  bool askServices = true;
  std::vector<std::string> loaded;
  int64_t queueRunning = 0, queuePending = 0;
};
// Detects the card once when none is known yet.
void liveDetect(platform::GpuSystem& sys, Card& card);
// Measures one sample.
Live livePass(App& app, const Card& card, LiveSampler& s);
// Live card figures from an nvidia-smi line of the sampler's query.
bool parseLiveSmi(const std::string& output, Live& l);
// The sampler loop: a pass every 2 s for the rest of the process.
void liveLoop(App& app, Card& card, LiveFeed& feed);

}  // namespace tavro
