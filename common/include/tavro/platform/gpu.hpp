#pragma once
// The machine's graphics cards and memory as the launcher needs them.
// Linux: /sys/class/drm with hwmon, DRM fdinfo per process, /proc/meminfo,
// /proc/stat and the kernel log; the vendor tools (nvidia-smi, amd-smi) are run
// by the callers. The roots are injectable so tests read fixture trees.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavro/error.hpp"

namespace tavro::platform {

namespace fs = std::filesystem;

// Physical memory in bytes; ok false when it cannot be read.
struct MemoryStatus {
  uint64_t total = 0, avail = 0;
  bool ok = false;
};

// Processor time counters in clock ticks since boot.
struct CpuTimes {
  uint64_t idle = 0, total = 0;
  bool ok = false;
};

// One display adapter as the kernel lists it.
struct Adapter {
  std::string id;       // PCI slot, such as 0000:03:00.0 (the adapter's identifier)
  uint32_t vendorID = 0, deviceID = 0;
  std::string name;     // product name: the driver's, else the PCI id database's; may be empty
  std::string driver;   // kernel driver, such as amdgpu
  std::string driverVersion;
  uint64_t vramTotal = 0, vramUsed = 0;  // bytes, 0 when unknown
  int busyPct = -1;                      // whole-card load, -1 when unknown
};

// Sensor and clock figures of one adapter.
// One temperature sensor: its reading and the limits the driver gives for it (0 when unknown).
struct TempSensor {
  double c = 0, warnC = 0, maxC = 0;
};

struct AdapterSensors {
  double tempC = 0, tempWarnC = 0, tempMaxC = 0;  // the edge sensor
  TempSensor junction, vram;                      // the hot spot and the memory, where the card has them
  int64_t fanRPM = 0, fanMaxRPM = 0;
  double powerW = 0, powerCapW = 0;
  int64_t memMHz = 0, memMaxMHz = 0;
  int pcieGen = 0, pcieWidth = 0, pcieMaxGen = 0, pcieMaxWidth = 0;
  bool found = false;  // temperature or memory clock read
};

// One process's use of one adapter engine, as DRM fdinfo reports it.
struct EngineSample {
  uint32_t pid = 0;
  std::string adapter;  // Adapter::id
  std::string engine;   // "3D" for the graphics/compute engines, else the driver's engine name
  double pct = 0;       // share of the engine over the last interval, percent
};

struct ProcessMemory {
  uint32_t pid = 0;
  std::string adapter;
  uint64_t vram = 0;  // bytes of video memory
};

// One driver event from the kernel log.
struct DriverEvent {
  std::chrono::system_clock::time_point at;
  std::string driver;  // "nvidia" or "amdgpu"
  int id = 0;          // NVIDIA's Xid number; for amdgpu a code per kind of event
  std::string text;
  std::string slot = {};  // the PCI slot the line names, such as 0000:03:00.0; "" when it names none
};

class GpuSystem {
 public:
  virtual ~GpuSystem() = default;
  virtual MemoryStatus memory() = 0;
  virtual CpuTimes cpuTimes() = 0;
  // Display adapters of known vendors and others, in the kernel's order.
  virtual std::vector<Adapter> adapters() = 0;
  virtual AdapterSensors sensors(const std::string& adapterID) = 0;
  // Per-process engine shares since the previous call of the same object
  // (the first call gives a base and no shares) and per-process video memory.
  virtual std::vector<EngineSample> engineSamples() = 0;
  virtual std::vector<ProcessMemory> processMemory() = 0;
  // The program path of a process, empty when it is gone or unreadable.
  virtual std::string processPath(uint32_t pid) = 0;
  virtual uint32_t parentPID(uint32_t pid) = 0;
  // Graphics driver events of the last days, oldest first.
  virtual Result<std::vector<DriverEvent>> driverEvents(int days) = 0;
};

// A machine described by its fields, for tests.
class FakeGpuSystem final : public GpuSystem {
 public:
  MemoryStatus mem;
  CpuTimes cpu;
  std::vector<Adapter> cards;
  std::map<std::string, AdapterSensors> sensorsOf;
  std::vector<EngineSample> engines;
  std::vector<ProcessMemory> vram;
  std::map<uint32_t, std::string> paths;
  std::map<uint32_t, uint32_t> parents;
  Result<std::vector<DriverEvent>> events;

  // Sets the total memory (and the available part) in MiB.
  void setRAM(uint64_t totalMiB, uint64_t availMiB = 0) { mem = {totalMiB << 20, availMiB << 20, totalMiB > 0}; }

  MemoryStatus memory() override { return mem; }
  CpuTimes cpuTimes() override { return cpu; }
  std::vector<Adapter> adapters() override { return cards; }
  AdapterSensors sensors(const std::string& id) override {
    auto it = sensorsOf.find(id);
    return it == sensorsOf.end() ? AdapterSensors{} : it->second;
  }
  std::vector<EngineSample> engineSamples() override { return engines; }
  std::vector<ProcessMemory> processMemory() override { return vram; }
  std::string processPath(uint32_t pid) override {
    auto it = paths.find(pid);
    return it == paths.end() ? "" : it->second;
  }
  uint32_t parentPID(uint32_t pid) override {
    auto it = parents.find(pid);
    return it == parents.end() ? 0 : it->second;
  }
  Result<std::vector<DriverEvent>> driverEvents(int) override { return events; }
};

// The Linux implementation over the given roots ("/sys", "/proc").
// monotonicNs (tests) gives the time base of the engine shares; pciIDs the PCI id
// databases to name cards by (empty: the system's pci.ids).
std::unique_ptr<GpuSystem> newLinuxGpuSystem(fs::path sys = "/sys", fs::path proc = "/proc",
                                             std::function<int64_t()> monotonicNs = {},
                                             std::vector<fs::path> pciIDs = {});
// Graphics driver events from the kernel log as journalctl prints it in JSON, one object a
// line, in the order of the lines.
std::vector<DriverEvent> parseKernelLog(std::string_view text);
// The error of a journalctl run that ended well but could not read the system's journal, told
// by its notice on standard error (no right to it, or no journal at all); none otherwise.
Error journalUnread(std::string_view errors);
// The process-wide Linux implementation.
GpuSystem& systemGpu();

}  // namespace tavro::platform
