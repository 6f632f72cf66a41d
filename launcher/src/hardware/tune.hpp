#pragma once
// Tuning tiers: everything run on the card is sized to it.
#include <cstdint>
#include <map>
#include <string>

#include "core/catalog.hpp"
#include "core/config.hpp"
#include "hardware/card.hpp"
#include "tavro/platform/gpu.hpp"

namespace tavro {

struct Tuning {
  std::string Tier;
  int64_t VramMB = 0, RamMB = 0;
  int64_t Chunks = 0, MaxOctree = 0;
  bool UnloadLLM = false;
  std::string KeepAlive;
  int64_t CtxLen = 0;
  std::string Manifest;
  int64_t OctreeNorm = 0;
  std::string ImageUnet, ImageClip;
  bool AMD = false;
  int64_t VideoPixels = 0, VideoSegment = 0;
  std::string VideoRes;
  std::string LLM;
  std::string LLMPlace;
  bool Auto = false;
  std::string Description;

  void withLLM(const CatalogLLM* entry);
  void withVideoRes(const std::string& res);
  void describe();
};

// The five tiers by name, and the video frame budgets by resolution name.
const std::map<std::string, Tuning>& tiers();
const std::map<std::string, int64_t>& videoPixels();

// The tuning in force for the detected card and main memory (MiB, 0 unknown).
Tuning tuning(const Config& cfg, const CardInfo& card, int64_t ramMB, const Catalog& cat);
Tuning tuningFor(const std::string& profile, const std::string& chunks, int64_t vramMB, const std::string& name);
// Same with the main memory given (MiB, 0 unknown).
Tuning tuningForRAM(const std::string& profile, const std::string& chunks, int64_t vramMB,
                    const std::string& name, int64_t ramMB);
std::string tierForGPU(int64_t vramMB, const std::string& name);
int64_t totalRAMMB();
int64_t totalRAMMB(platform::GpuSystem& sys);
std::string tierLabel(const std::string& tier);

}  // namespace tavro
