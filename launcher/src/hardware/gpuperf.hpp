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
// Figures of the vendor's adapter ("" any) with the highest maximum memory clock.
std::optional<adapterPerf> gpuPerf(platform::GpuSystem& sys, const std::string& vendor);
// Per vendor: current generation, current width, maximum generation, maximum width;
// the widest maximum link of a vendor wins, the later adapter on a tie.
std::map<std::string, std::array<int, 4>> pcieLinks(platform::GpuSystem& sys);

}  // namespace tavro
