#pragma once
// The card health report of the panel's status page.
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hardware/card.hpp"
#include "tavro/clock.hpp"
#include "tavro/json.hpp"
#include "tavro/platform/gpu.hpp"

namespace tavro {

struct gpuEvent {
  std::string Time;  // local minute, "2026-12-14 09:41"
  int64_t ID = 0;
  std::string Text;
  int64_t Count = 0;
};

using ValueMap = std::map<std::string, std::string>;
using DayMap = std::map<std::string, int64_t>;

struct gpuHealthReport {
  std::string Vendor, At;
  std::optional<ValueMap> Values;
  std::optional<std::map<std::string, int64_t>> Banks;
  std::string Verdict;
  std::optional<std::vector<std::string>> Findings;
  std::optional<std::vector<gpuEvent>> Events;
  std::optional<DayMap> Days;
  std::string Raw, RawTitle, Error;
};

// The report as the panel sends it; "raw" is left out when empty.
ojson gpuHealthJSON(const gpuHealthReport& r);
// What the report reads of the machine.
struct HealthInputs {
  platform::GpuSystem& sys;
  Clock& clock;
  CardInfo card;
  // the live sampler's last figures of the card (AMD cards take memory and load from it)
  int64_t vramUsed = 0, vramTotal = 0, util = 0;
};
// The last report, shared by every reader until it is 15 s old.
class GpuHealthCache {
 public:
  std::shared_ptr<const gpuHealthReport> get(const std::function<std::shared_ptr<const gpuHealthReport>()>& build,
                                             Clock& clock);

 private:
  std::mutex mu_;  // also makes concurrent readers wait for one build
  std::shared_ptr<const gpuHealthReport> report_;
  std::chrono::steady_clock::time_point at_{};
};
// The report through the cache, built when the cached one is too old.
std::shared_ptr<const gpuHealthReport> gpuHealth(GpuHealthCache& cache, const HealthInputs& in);
// A new report, never cached.
std::shared_ptr<const gpuHealthReport> buildGPUHealth(const HealthInputs& in);

const std::vector<std::string>& smiFields();
// nvidiaCard: the card's index in PCI bus order when several are listed; -1 the one card.
Result<ValueMap> querySmi(int nvidiaCard = -1);
Result<ValueMap> parseSmiCSV(const std::string& output, const std::vector<std::string>& fields);
std::optional<std::map<std::string, int64_t>> parseBankHistogram(const std::string& output);
// The vendor's driver events of the last 30 days, grouped by minute, newest first, and
// the count per local date; both absent when the log cannot be read. With the card's PCI slot
// only its own lines count, and a line that names no device only when the card is the one
// device of that driver.
std::pair<std::optional<std::vector<gpuEvent>>, std::optional<DayMap>> driverEvents(platform::GpuSystem& sys,
                                                                                    Clock& clock,
                                                                                    const std::string& vendor,
                                                                                    const std::string& slot = "");
// slotless: whether lines that name no device count when a slot is given.
std::pair<std::vector<gpuEvent>, DayMap> groupDriverEvents(const std::vector<platform::DriverEvent>& events,
                                                           std::chrono::system_clock::time_point now,
                                                           const std::string& vendor, const std::string& slot = "",
                                                           bool slotless = true);
int64_t weekEvents(const std::optional<DayMap>& days, std::chrono::system_clock::time_point now);
std::pair<std::string, std::vector<std::string>> gpuVerdict(const ValueMap& values,
                                                            const std::optional<std::map<std::string, int64_t>>& banks,
                                                            const std::optional<DayMap>& days,
                                                            std::chrono::system_clock::time_point now);
std::pair<std::string, std::vector<std::string>> gpuVerdictAMD(const ValueMap& values, const std::optional<DayMap>& days,
                                                               std::chrono::system_clock::time_point now);
void amdHealth(const HealthInputs& in, gpuHealthReport& r);
// The cached "amd-smi metric" output of an administrator's launcher; may start a run.
std::string amdSmiMetric();

}  // namespace tavro
