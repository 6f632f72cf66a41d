#pragma once
// The GUI thread's work queue, shared by both forms of the shell. Any thread
// posts; the GUI thread drains. A drain takes the whole list at once, so work
// that posts again runs on the next drain, and nothing runs once stopped.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace tavro {

class GuiQueue {
 public:
  // wake is called (outside the lock) when the loop has no drain pending yet.
  explicit GuiQueue(std::function<void()> wake = nullptr) : wake_(std::move(wake)) {}
  // Appends fn when given and asks for a drain; nothing once stopped.
  void post(std::function<void()> fn);
  // GUI thread: runs the list taken now in posting order; false once stopped.
  bool drain();
  // GUI thread: no queued work runs from here on.
  void stop();
  bool stopped() const;
  // Blocks until a drain is asked for or the queue stops (the headless loop).
  void waitForWork();

 private:
  std::function<void()> wake_;
  mutable std::mutex qmu_;  // guards the fields below only; never held while work runs
  std::condition_variable cv_;
  std::vector<std::function<void()>> queue_;
  bool pending_ = false, stopped_ = false;
};

}  // namespace tavro
