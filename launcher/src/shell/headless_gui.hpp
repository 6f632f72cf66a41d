#pragma once
// The headless form of the desktop shell (no display): queue and loop, the panel in a browser.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/app.hpp"
#include "core/gui_interface.hpp"

namespace tavro {

// Without a desktop: the queue and loop run as usual; the window is the
// panel in the default browser; tray redraws keep only the tooltip text.
class HeadlessGui final : public Gui {
 public:
  explicit HeadlessGui(App& app) : app_(app) {}
  void post(std::function<void()> fn = nullptr) override;
  void loop() override;
  void openWindow(const std::string& path) override;
  void exit() override;
  bool headless() const override { return true; }
  // the notice goes to the log; the window never shows
  void balloon(const std::string& title, const std::string& text) override;
  std::vector<std::pair<std::string, std::string>> balloons() const;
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
  std::vector<std::pair<std::string, std::string>> balloons_;
};

}  // namespace tavro
