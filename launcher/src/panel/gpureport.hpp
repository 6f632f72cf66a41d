#pragma once
// The card report as the panel's route hands it out. Reading it runs nvidia-smi twice
// and the kernel log (each may take many seconds on a card in trouble), so it is built on
// a thread of its own, one build at a time; a caller gets the last report at once (and
// an old one starts a new build), or waits a little for the first one.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "hardware/gpuhealth.hpp"

namespace tavro {

class GpuReportFeed {
 public:
  using Build = std::function<std::shared_ptr<const gpuHealthReport>()>;
  // fresh: how long a report is handed out before a new one is read
  explicit GpuReportFeed(Build build, std::chrono::milliseconds fresh = std::chrono::seconds(15))
      : build_(std::move(build)), fresh_(fresh) {}
  ~GpuReportFeed();
  GpuReportFeed(const GpuReportFeed&) = delete;
  GpuReportFeed& operator=(const GpuReportFeed&) = delete;

  struct Got {
    std::shared_ptr<const gpuHealthReport> report;  // nullptr: none
    bool reading = false;                           // none yet: the first is being read
  };
  // The last report, waiting at most `wait` while the first one is being read.
  Got get(std::chrono::milliseconds wait);

 private:
  Build build_;
  const std::chrono::milliseconds fresh_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<const gpuHealthReport> last_;
  std::chrono::steady_clock::time_point at_{};
  bool building_ = false, built_ = false;  // built_: a build has ended (its report may be none)
  std::thread worker_;
};

}  // namespace tavro
