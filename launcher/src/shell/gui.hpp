#pragma once
// The desktop shell seen from the rest of the launcher: a work queue run on
// the main thread, the message loop, the window and the exit.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "tavro/error.hpp"

namespace tavro {

struct App;

class Gui {
 public:
  virtual ~Gui() = default;
  // Queues fn (when given) for the GUI thread and asks for a redraw. Never waits.
  virtual void post(std::function<void()> fn = nullptr) = 0;
  // Runs on the calling (main) thread until exit().
  virtual void loop() = 0;
  // GUI thread: shows the main window on a panel path ("" keeps the page).
  virtual void openWindow(const std::string& path) = 0;
  // GUI thread, once: ends the loop.
  virtual void exit() = 0;
};

// Without a desktop: the queue and loop run as usual; the window is the
// panel in the default browser; tray redraws keep only the tooltip text.
class HeadlessGui final : public Gui {
 public:
  explicit HeadlessGui(App& app) : app_(app) {}
  void post(std::function<void()> fn = nullptr) override;
  void loop() override;
  void openWindow(const std::string& path) override;
  void exit() override;
  std::string tooltip() const;
  int redraws() const;

 private:
  void redraw();
  App& app_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  int wakeups_ = 0;
  bool done_ = false;
  std::string tooltip_ = "Tavro Studio";
  int redraws_ = 0;
};

Result<std::unique_ptr<Gui>> newGUI(App& app);

}  // namespace tavro
