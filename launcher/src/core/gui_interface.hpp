#pragma once
// The desktop shell as the rest of the launcher sees it: a work queue run on the
// main thread, the message loop, the window and the exit. The forms live in shell/.
#include <functional>
#include <string>

#include "tavro/error.hpp"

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
  // GUI thread: a notice beside the tray icon; clicking it opens the window.
  virtual void balloon(const std::string& /*title*/, const std::string& /*text*/) {}
  // GUI thread: the main window exists and is shown.
  virtual bool windowVisible() const { return false; }
  // No window of its own: the panel opens in a browser.
  virtual bool headless() const { return false; }
};

// What the tray reads and runs above the App, filled by the start layer. An empty
// hook reads as nothing (no pause, no jobs, no update) and does nothing.
struct TrayHooks {
  std::function<void()> startAll, stopAll, restart;
  std::function<bool()> gpuPauseOn;             // the GPU_PAUSE setting
  std::function<Error(bool on)> setGpuPause;    // switches it
  std::function<std::string()> gamePauseApp;    // the program holding the card while a pause is in force, else ""
  std::function<int()> generationJobs;          // generation jobs of the live sample
  std::function<std::string()> pendingUpdate;   // the newer release's version, else ""
  std::function<void()> update;                 // the tray's update command
};

}  // namespace tavro
