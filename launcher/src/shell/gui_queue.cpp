/*
 * One mutex guards the list and both flags, while posted functions and the wake hook run outside
 * it and may call back in.
 */
#include "shell/gui_queue.hpp"

namespace tavro {

void GuiQueue::post(std::function<void()> fn) {
  bool wake = false;
  {
    std::lock_guard l(qmu_);
    if (stopped_) return;
    if (fn) queue_.push_back(std::move(fn));
    wake = !pending_;
    pending_ = true;
  }
  cv_.notify_one();
  // one wake per drain: a drain takes everything posted up to its start
  if (wake && wake_) wake_();
}

bool GuiQueue::drain() {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard l(qmu_);
    if (stopped_) return false;
    work.swap(queue_);
    pending_ = false;
  }
  for (auto& fn : work) {
    // Asked again before each function, so one that stops the queue drops the rest of its own
    // batch.
    if (stopped()) return false;
    fn();
  }
  return !stopped();
}

void GuiQueue::stop() {
  // Outlives the lock, so the captures are destroyed after its release.
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard l(qmu_);
    stopped_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
}

bool GuiQueue::stopped() const {
  std::lock_guard l(qmu_);
  return stopped_;
}

void GuiQueue::waitForWork() {
  std::unique_lock l(qmu_);
  cv_.wait(l, [&] { return pending_ || stopped_; });
}

}  // namespace tavro
