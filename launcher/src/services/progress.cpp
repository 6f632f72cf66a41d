/*
 * Keeps one progress record behind a mutex: reports fill it, dlInfo hands out a copy, and ETA
 * works on that copy without the lock. The redraw callback runs after the lock is released, so it
 * may call dlInfo itself. The file counters share the mutex but outlive dlEnd.
 */
#include "services/progress.hpp"

#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"

namespace tavro {

std::string DLState::ETA() const {
  double elapsed = std::chrono::duration<double>(clock->steady() - Started).count();
  if (Total <= 0 || Done <= 0 || elapsed < 2) return "";
  // With 250 of 1000 bytes done in 5 s, the average rate is 50 bytes/s and the remaining 750 take
  // "~15 с".
  double left = static_cast<double>(Total - Done) / (static_cast<double>(Done) / elapsed);
  if (left < 60) return format(T("~%.0f с"), left);
  if (left < 3600) return format(T("~%.0f мин"), left / 60);
  return format(T("~%.1f ч"), left / 3600);
}

void DownloadTracker::dlUpdate(const std::string& name, int64_t done, int64_t total) {
  {
    std::lock_guard l(mu_);
    // The same name keeps its start time while active; after dlEnd it starts afresh.
    if (!st_.Active || st_.Name != name) {
      st_ = DLState{};
      st_.Name = name;
      st_.Started = clock_.steady();
      st_.Active = true;
      st_.clock = &clock_;
    }
    st_.Done = done;
    st_.Total = total;
  }
  redraw();
}

void DownloadTracker::dlInstall(const std::string& name, int64_t done, int64_t total) {
  dlUpdate(name, done, total);
  // dlUpdate locks the same non-recursive mutex, so this lock may be taken only after it returns.
  std::lock_guard l(mu_);
  st_.Install = true;
}

void DownloadTracker::dlEnd() {
  {
    std::lock_guard l(mu_);
    st_ = DLState{};
    // A blank DLState points to the system clock, so the tracker's own is put back.
    st_.clock = &clock_;
  }
  redraw();
}

DLState DownloadTracker::dlInfo() const {
  std::lock_guard l(mu_);
  return st_;
}

void DownloadTracker::setDLPlan(int n) {
  std::lock_guard l(mu_);
  plan_ = n;
  doneN_ = 0;
}

void DownloadTracker::fileDone() {
  std::lock_guard l(mu_);
  ++doneN_;
}

std::pair<int, int> DownloadTracker::dlFiles() const {
  std::lock_guard l(mu_);
  return {doneN_, plan_};
}

Error trackedDownload(DownloadTracker& progress, const Config& cfg, const std::string& name, const std::string& url,
                      const fs::path& target, const DownloadOptions& opt) {
  std::string token = dlToken(url, cfg.get(settings::CivitaiToken), cfg.get(settings::HfToken));
  CancelToken never;
  Error e = downloadCtx(
      never, url, target, token, [&](int64_t done, int64_t total) { progress.dlUpdate(name, done, total); }, opt);
  progress.dlEnd();
  return e;
}

}  // namespace tavro
