/*
 * Answers what a card is doing right now: load and memory in use, sensor figures, and PCIe links
 * per vendor. Each function lists the adapters afresh and keeps nothing between calls. adapterLoad
 * reads the adapter entries and turns to per-process engine samples when they carry no load, while
 * gpuPerf and pcieLinks ask for sensors adapter by adapter. Those two compare the detected card's
 * id exactly; adapterLoad ignores case.
 */
#include "hardware/gpuperf.hpp"

#include <algorithm>

#include "hardware/hardware.hpp"
#include "tavro/strings.hpp"

namespace tavro {

namespace {
std::string vendorOf(uint32_t id) {
  if (id == vendorID("amd")) return "amd";
  if (id == vendorID("nvidia")) return "nvidia";
  return "";
}

bool listsCard(const std::vector<platform::Adapter>& cards, const std::string& cardID) {
  if (cardID.empty()) return false;
  for (auto& a : cards)
    if (a.id == cardID) return true;
  return false;
}
}  // namespace

AdapterLoad adapterLoad(platform::GpuSystem& sys, const std::string& adapterID) {
  auto cards = sys.adapters();
  const platform::Adapter* pick = nullptr;
  for (auto& a : cards)
    if (upper(a.id) == upper(adapterID)) pick = &a;
  // An adapter without a memory total is passed over here, so the result can stay at zero load and
  // memory.
  if (!pick)
    for (auto& a : cards)
      if (a.vramTotal && (!pick || a.vramUsed > pick->vramUsed)) pick = &a;
  AdapterLoad l;
  if (!pick) return l;
  l.usedMiB = static_cast<int64_t>(pick->vramUsed >> 20);
  if (pick->busyPct >= 0) {
    l.pct = std::min(pick->busyPct, 100);
  } else {
    // no whole-card figure: the busiest engine type from the per-process shares
    std::map<std::string, double> perEngine;
    // Shares add up within an engine type and the highest sum wins: 3D at 30 and 25 beside video
    // at 40 gives 55, not 95.
    for (auto& s : sys.engineSamples())
      if (upper(s.adapter) == upper(pick->id)) perEngine[s.engine] += s.pct;
    double best = 0;
    for (auto& [e, v] : perEngine) best = std::max(best, v);
    l.pct = static_cast<int64_t>(std::min(best, 100.0));
  }
  return l;
}

std::optional<adapterPerf> gpuPerf(platform::GpuSystem& sys, const std::string& vendor, const std::string& cardID) {
  uint32_t want = vendorID(vendor);
  std::optional<adapterPerf> kept;
  auto cards = sys.adapters();
  // An id that is not in the list must not filter out everything, so vendor and clock decide then.
  bool listed = listsCard(cards, cardID);
  for (auto& a : cards) {
    if (want && a.vendorID != want) continue;
    if (listed && a.id != cardID) continue;
    auto s = sys.sensors(a.id);
    if (!s.found) continue;
    adapterPerf p;
    p.Temp = s.tempC;
    p.TempWarn = s.tempWarnC;
    p.TempMax = s.tempMaxC;
    p.Junction = s.junction;
    p.Memory = s.vram;
    p.FanRPM = s.fanRPM;
    p.FanMaxRPM = s.fanMaxRPM;
    p.PowerPct = s.powerCapW > 0 ? 100.0 * s.powerW / s.powerCapW : 0;
    p.MemMHz = s.memMHz;
    p.MemMaxMHz = s.memMaxMHz;
    if (!kept || p.MemMaxMHz > kept->MemMaxMHz) kept = p;
  }
  return kept;
}

std::map<std::string, std::array<int, 4>> pcieLinks(platform::GpuSystem& sys, const std::string& cardID) {
  std::map<std::string, std::array<int, 4>> out;
  std::string cardVendor;
  auto cards = sys.adapters();
  for (auto& a : cards)
    if (!cardID.empty() && a.id == cardID) cardVendor = vendorOf(a.vendorID);
  for (auto& a : cards) {
    std::string v = vendorOf(a.vendorID);
    // With the card unlisted cardVendor is empty and equals no v, so each adapter of a known
    // vendor competes.
    if (v.empty() || (v == cardVendor && a.id != cardID)) continue;
    auto s = sys.sensors(a.id);
    if (!s.pcieMaxWidth && !s.pcieWidth) continue;
    auto it = out.find(v);
    if (it == out.end() || s.pcieMaxWidth >= it->second[3])
      out[v] = {s.pcieGen, s.pcieWidth, s.pcieMaxGen, s.pcieMaxWidth};
  }
  return out;
}

}  // namespace tavro
