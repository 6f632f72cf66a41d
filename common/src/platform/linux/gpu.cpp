#include "tavro/platform/gpu.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tavro/files.hpp"

namespace tavro::platform {

namespace {

class LinuxGpu final : public GpuSystem {
 public:
  LinuxGpu(fs::path sys, fs::path proc) : sys_(std::move(sys)), proc_(std::move(proc)) {}

  MemoryStatus memory() override {
    MemoryStatus m;
    std::ifstream f(proc_ / "meminfo");
    std::string key;
    uint64_t kb = 0;
    bool haveTotal = false, haveAvail = false;
    std::string line;
    while (std::getline(f, line)) {
      std::istringstream ls(line);
      if (!(ls >> key >> kb)) continue;
      if (key == "MemTotal:") m.total = kb * 1024, haveTotal = true;
      else if (key == "MemAvailable:") m.avail = kb * 1024, haveAvail = true;
    }
    m.ok = haveTotal && haveAvail && m.total > 0;
    if (!m.ok) m = {};
    return m;
  }

  CpuTimes cpuTimes() override {
    CpuTimes t;
    std::ifstream f(proc_ / "stat");
    std::string cpu;
    if (!(f >> cpu) || cpu != "cpu") return t;
    // user nice system idle iowait irq softirq steal (guest time is already in user)
    uint64_t v[8] = {};
    for (int i = 0; i < 8; ++i)
      if (!(f >> v[i])) {
        if (i < 4) return t;
        break;
      }
    t.idle = v[3] + v[4];
    for (auto x : v) t.total += x;
    t.ok = true;
    return t;
  }

  std::vector<Adapter> adapters() override { return {}; }
  AdapterSensors sensors(const std::string&) override { return {}; }
  std::vector<EngineSample> engineSamples() override { return {}; }
  std::vector<ProcessMemory> processMemory() override { return {}; }
  std::string processPath(uint32_t) override { return ""; }
  uint32_t parentPID(uint32_t) override { return 0; }
  Result<std::vector<DriverEvent>> driverEvents(int) override { return {}; }

 private:
  fs::path sys_, proc_;
};

}  // namespace

std::unique_ptr<GpuSystem> newLinuxGpuSystem(fs::path sys, fs::path proc) {
  return std::make_unique<LinuxGpu>(std::move(sys), std::move(proc));
}

GpuSystem& systemGpu() {
  static auto* g = newLinuxGpuSystem().release();
  return *g;
}

}  // namespace tavro::platform
