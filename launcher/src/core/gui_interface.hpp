#pragma once
// The desktop shell as the rest of the launcher sees it: a work queue run on the
// main thread, the message loop, the window and the exit. The forms live in shell/.
#include <functional>
#include <string>

namespace tavro {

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
  // No window of its own: the panel opens in a browser.
  virtual bool headless() const { return false; }
  // GUI thread: a desktop notification (the tray's balloon).
  virtual void balloon(const std::string& title, const std::string& text) {
    (void)title;
    (void)text;
  }
  // GUI thread: the main window exists and shows.
  virtual bool windowVisible() const { return false; }
  // What the tray's update item reads and runs; set once by the start-up before loop().
  struct UpdateHooks {
    std::function<std::string()> pendingVersion;  // "" for none
    std::function<void()> update;                 // the tray's update command, on a thread of its own
  };
  virtual void setUpdateHooks(UpdateHooks hooks) { (void)hooks; }
};

}  // namespace tavro
