#pragma once
// The detected graphics card, published whole so any thread reads one consistent record.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace tavro {

struct GPU;

struct CardInfo {
  int64_t vram = 0;  // MiB, 0 unknown
  std::string name, vendor, luid;
  std::string missing = {};  // why no card was found, once a detection failed; "" otherwise
  int cudaIndex = -1;        // the card's index in PCI bus order, from nvidia-smi
  int nvidiaCards = 0;
};

// The NVIDIA card ComfyUI is to be given by index: the tuned one when there are several; -1 otherwise.
inline int comfyCard(const CardInfo& c) { return c.vendor == "nvidia" && c.nvidiaCards > 1 ? c.cudaIndex : -1; }

class Card {
 public:
  CardInfo snapshot() const { return *info_.load(); }
  void set(CardInfo c) { info_.store(std::make_shared<const CardInfo>(std::move(c))); }
  void set(const GPU& g);
  bool known() const { return !info_.load()->vendor.empty(); }

 private:
  std::atomic<std::shared_ptr<const CardInfo>> info_{std::make_shared<const CardInfo>()};
};

}  // namespace tavro
