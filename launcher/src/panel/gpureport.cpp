#include "panel/gpureport.hpp"

#include "tavro/platform/crash.hpp"
#include "tavro/platform/host.hpp"

namespace tavro {

GpuReportFeed::~GpuReportFeed() {
  if (worker_.joinable()) worker_.join();  // the build reads what its owner gave it
}

GpuReportFeed::Got GpuReportFeed::get(std::chrono::milliseconds wait) {
  std::unique_lock l(mu_);
  if (!build_) return {};
  auto now = std::chrono::steady_clock::now();
  if (!building_ && (!built_ || now - at_ >= fresh_)) {
    building_ = true;
    if (worker_.joinable()) worker_.join();  // the last build has ended: building_ was false
    worker_ = platform::guardedThread([this] {
      platform::nameThread("gpu-report");
      std::shared_ptr<const gpuHealthReport> r;
      try {
        r = build_();
      } catch (...) {
        r = nullptr;  // a failed build leaves the last report as it was
      }
      std::lock_guard g(mu_);
      if (r || !built_) last_ = r;
      at_ = std::chrono::steady_clock::now();
      built_ = true;
      building_ = false;
      cv_.notify_all();
    });
  }
  if (!built_) cv_.wait_for(l, wait, [this] { return built_; });
  return {last_, !built_};
}

}  // namespace tavro
