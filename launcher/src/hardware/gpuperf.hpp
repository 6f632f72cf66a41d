#pragma once
// Live card figures that the system itself reports (AMD cards on Linux: sysfs).
#include <array>
#include <map>
#include <optional>
#include <string>

#include "tavro/platform/gpu.hpp"

namespace tavro {

// The performance figures of one adapter.
struct adapterPerf {
  double Temp = 0, TempWarn = 0, TempMax = 0;
  platform::TempSensor Junction, Memory;  // 0 °C where the card has no such sensor
  int64_t FanRPM = 0, FanMaxRPM = 0;
  double PowerPct = 0;
  int64_t MemMHz = 0, MemMaxMHz = 0;
};

struct AdapterLoad {
  int64_t pct = 0;      // 0 to 100
  int64_t usedMiB = 0;  // dedicated video memory in use
};

// Load and memory in use of the adapter (matched without regard to case); when it is
// not listed, the adapter with the most memory in use.
AdapterLoad adapterLoad(platform::GpuSystem& sys, const std::string& adapterID);
// Figures of the detected card (its adapter id) when the system lists it; otherwise of the
// vendor's adapter ("" any) with the highest maximum memory clock. An integrated GPU's DDR
// clock reads higher than a card's GDDR clock, so the clock alone would pick the wrong chip.
std::optional<adapterPerf> gpuPerf(platform::GpuSystem& sys, const std::string& vendor,
                                   const std::string& cardID = "");
// Per vendor: current generation, current width, maximum generation, maximum width;
// the detected card's link for its vendor when it is listed, else the widest maximum link of
// a vendor wins, the later adapter on a tie.
std::map<std::string, std::array<int, 4>> pcieLinks(platform::GpuSystem& sys, const std::string& cardID = "");

}  // namespace tavro
