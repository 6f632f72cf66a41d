#pragma once
// The graphics card: detection, the driver and model check, the hardware
// verdict and the automatic local model.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/catalog.hpp"
#include "core/config.hpp"
#include "hardware/card.hpp"
#include "tavro/error.hpp"
#include "tavro/platform/gpu.hpp"

namespace tavro {

struct GPU {
  std::string Name;
  int64_t MemoryMB = 0;
  std::string DriverVersion;
  std::string Vendor;  // "nvidia" or "amd"
  std::string LUID;    // the adapter's identifier (PCI slot on Linux); empty from nvidia-smi
  uint32_t DeviceID = 0;     // PCI device id; 0 from nvidia-smi
  std::string KernelDriver;  // the kernel's driver of the card ("nvidia" from nvidia-smi); "" when none
  std::string ToolError;     // why nvidia-smi gave no card, where the system's listing stood in
  int CudaIndex = -1;        // nvidia-smi's index (PCI bus order); -1 when not from nvidia-smi
  int NvidiaCards = 0;       // the cards nvidia-smi listed

  bool usable() const;
  // The driver and model check; the error is the user's message.
  Error check() const;
};

// One adapter as the system lists it, with its PCI ids.
struct regAdapter : GPU {
  uint32_t vendorID = 0, deviceID = 0;
};

// Runs a hardware tool without a shell and with a time-out; its standard output,
// or an error when it cannot start, times out or exits with a failure.
Result<std::string> runTool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// PCI vendor ids by vendor name.
uint32_t vendorID(const std::string& vendor);

Result<GPU> detectGPU(platform::GpuSystem& sys);
// The first row of nvidia-smi's CSV output that reads, split at commas; the tool's warnings and
// lines that do not read are passed over.
std::optional<std::vector<std::string>> smiRow(const std::string& output,
                                               const std::function<bool(const std::vector<std::string>&)>& reads);
Result<GPU> nvidiaGPU();
// An nvidia-smi command asking of one card (its index in PCI bus order; -1: as it stands).
std::vector<std::string> withSmiCard(std::vector<std::string> argv, int nvidiaCard);
// The best display adapter of the vendor (empty: any) that the system lists; the detected
// card's own (cardID, its adapter id) when it is listed.
std::optional<GPU> systemGPUOf(platform::GpuSystem& sys, const std::string& vendor, const std::string& cardID = "");
std::vector<regAdapter> systemAdapters(platform::GpuSystem& sys);
// The video memory (MiB) of an NVIDIA desktop card whose name fixes it; 0 when it does not.
int64_t nvidiaMemoryByName(const std::string& name);
std::optional<GPU> pickSystemGPU(const std::vector<regAdapter>& adapters, const std::string& vendor);
// Vendor and device id from a text such as PCI\VEN_10DE&DEV_2684.
std::pair<uint32_t, uint32_t> pciIDs(const std::string& matchingID);
// NVIDIA's form (581.29) of a four-part driver version (32.0.15.8129).
std::string nvidiaDriver(const std::string& windowsVersion);

bool isAMD(const std::string& name);
// Whether PyTorch for ROCm runs on the Radeon with this PCI device id.
bool amdSupported(uint32_t deviceID);
// The product name of a supported Radeon, for a system that names none; "" otherwise.
std::string radeonName(uint32_t deviceID);
bool versionAtLeast(const std::string& have, const std::string& want);
struct Verdict {
  std::string text;
  bool ok = true;
};
Verdict hardwareVerdict(int64_t vramMB, int64_t ramMB);
struct sRow {
  std::string K, V, Tone;
};
std::vector<sRow> requirementsRows();

// The automatic local model for the memory sizes (MiB, 0 unknown).
struct AutoChoice {
  std::optional<CatalogLLM> entry;
  std::string reason;
};
// cardKnown: a card was found whose memory is unknown (vramMB 0), which the reason says.
AutoChoice autoLLM(int64_t vramMB, int64_t ramMB, const Catalog& cat, bool cardKnown = false);
bool isAutoLLM(const std::string& setting);
// The Ollama tag in force for the card and main memory (MiB, 0 unknown); empty when
// the automatic choice finds none.
std::string localModel(const Config& cfg, int64_t vramMB, int64_t ramMB, const Catalog& cat);

}  // namespace tavro
