#pragma once
// The headless form of the desktop shell (no display): queue and loop, the panel in a browser.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/app.hpp"
#include "core/gui_interface.hpp"
#include "shell/gui_queue.hpp"
#include "shell/tray.hpp"

namespace tavro {

// Without a desktop: the queue and loop run as usual; the window is the panel in
// the default browser; a redraw keeps only the tooltip's text and a balloon its log line.
class HeadlessGui final : public Gui {
 public:
  HeadlessGui(App& app, TrayHooks hooks = {}, platform::Desktop& desktop = platform::systemDesktop())
      : app_(app), desktop_(desktop), commands_(app, std::move(hooks), desktop) {}
  void post(std::function<void()> fn = nullptr) override { queue_.post(std::move(fn)); }
  void loop() override;
  void openWindow(const std::string& path) override;
  void exit() override;
  void balloon(const std::string& title, const std::string& text) override;
  bool headless() const override { return true; }
  // the notices shown, as cut for the balloon (the log has them too)
  std::vector<std::pair<std::string, std::string>> balloons() const;
  // GUI thread: a tray command as the menu would send it.
  void command(int id) { commands_.run(id, *this); }
  std::string tooltip() const;
  int redraws() const;

 private:
  void render();
  App& app_;
  platform::Desktop& desktop_;
  TrayCommands commands_;
  GuiQueue queue_;
  mutable std::mutex mu_;  // guards the fields below, read by tests
  std::string tooltip_ = "Tavro Studio";
  int redraws_ = 0;
  std::vector<std::pair<std::string, std::string>> balloons_;
};

}  // namespace tavro
