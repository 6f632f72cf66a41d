#pragma once
// The service watchdog, the live sampler and the chat tools' queue files.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/app.hpp"
#include "tavro/platform/gpu.hpp"

namespace tavro {

// One piece of chat work that does not hold the card (data/activity.json).
struct Activity {
  std::string Kind, What, Who, Said;
  double Since = 0;
};

// Names and running states of the services in start order.
std::vector<std::pair<std::string, bool>> serviceStates(App& app);
bool serviceRunning(App& app, size_t index);

// The port of a service for this run (moved by the port check) or as set.
std::string servicePort(App& app, const char* key);
// The App clock's time in whole Unix seconds.
int64_t unixNow(App& app);

Live liveInfo(App& app);
std::vector<QueueJob> readQueue(App& app);
std::vector<Activity> readActivity(App& app);
void clearQueue(App& app);

// One watchdog tick: reports the first dead service while running.
void monitorTick(App& app);

// The sampler's state kept from pass to pass.
struct LiveSampler {
  platform::CpuTimes prev;
};
// Detects the card once when none is known yet.
void liveDetect(App& app);
// Measures one sample.
Live livePass(App& app, LiveSampler& s);
// Live card figures from an nvidia-smi line of the sampler's query.
bool parseLiveSmi(const std::string& output, Live& l);

}  // namespace tavro
