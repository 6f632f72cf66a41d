#pragma once
// The one progress the studio shows at a time: the download or installation under
// way, its name, bytes done and in all, and the time left.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "core/config.hpp"
#include "core/paths.hpp"
#include "tavro/clock.hpp"
#include "tavro/download.hpp"

namespace tavro {

struct DLState {
  std::string Name;
  int64_t Done = 0;
  int64_t Total = 0;  // 0 or less: no size given
  std::chrono::steady_clock::time_point Started{};
  bool Active = false;
  bool Install = false;  // shown as installation rather than download
  Clock* clock = &systemClock();

  // The remaining time ("~12 с"), empty when there is none to tell.
  std::string ETA() const;
};

class DownloadTracker {
 public:
  // changed: asks for a redraw; called with no lock held.
  explicit DownloadTracker(Clock& clock, std::function<void()> changed = nullptr)
      : clock_(clock), changed_(std::move(changed)) {}

  // A report of a download; a new name starts a new progress.
  void dlUpdate(const std::string& name, int64_t done, int64_t total);
  // The same for an installation step.
  void dlInstall(const std::string& name, int64_t done, int64_t total);
  void dlEnd();
  DLState dlInfo() const;

  // The files an installation run plans; the count finished starts again at 0.
  void setDLPlan(int n);
  // One more planned file finished.
  void fileDone();
  // (files finished, files planned)
  std::pair<int, int> dlFiles() const;

 private:
  void redraw() const {
    if (changed_) changed_();
  }
  Clock& clock_;
  std::function<void()> changed_;
  mutable std::mutex mu_;
  DLState st_;
  int plan_ = 0, doneN_ = 0;
};

// Downloads url to target with the token dlToken chooses for it (CIVITAI_TOKEN, HF_TOKEN),
// shown under name; the progress ends on every way out.
Error trackedDownload(DownloadTracker& progress, const Config& cfg, const std::string& name, const std::string& url,
                      const fs::path& target, const DownloadOptions& opt = {});

}  // namespace tavro
