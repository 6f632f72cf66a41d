#pragma once
// What the tray shows and does, the same for every form of the shell: the state it
// is drawn from, the tooltip, the balloon's cuts, the menu as data, and the commands.
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/gui_interface.hpp"
#include "tavro/platform/desktop.hpp"

namespace tavro {

// Everything a redraw or a menu reads, taken at once.
struct TrayState {
  Phase phase = phaseStopped;
  std::string step, errMsg;
  std::string pausedBy;  // the program holding the card while a game pause is in force
  int generationJobs = 0;
  bool gpuPauseOn = false;
  std::string pendingUpdate;  // a newer release's version
};
TrayState readTray(App& app, const TrayHooks& hooks);

// The first max bytes and "…" when s is longer; a cut inside a character leaves one U+FFFD.
std::string cutBytes(const std::string& s, size_t max);
std::string trayTooltip(const TrayState& s);  // cut at 120 bytes
struct BalloonText {
  std::string title, text;
};
BalloonText balloonText(const std::string& title, const std::string& text);  // 60 and 250 bytes

enum TrayCommand : int {
  cmdOpen = 2001,
  cmdChat = 2002,
  cmdStartStop = 2003,
  cmdRestart = 2004,
  cmdQuit = 2005,
  cmdUpdate = 2006,
  cmdGamePause = 2007,
};

// One menu line; id 0 is a separator.
struct MenuEntry {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool toggle = false, checked = false;
};
std::vector<MenuEntry> trayMenu(const TrayState& s);

// Runs a tray command, called on the GUI thread: opening and quitting there, the long
// ones on threads of their own. Any other id is ignored.
class TrayCommands {
 public:
  TrayCommands(App& app, TrayHooks hooks, platform::Desktop& desktop)
      : app_(app), hooks_(std::move(hooks)), desktop_(desktop) {}
  void run(int id, Gui& gui);
  TrayState state() const { return readTray(app_, hooks_); }

 private:
  App& app_;
  TrayHooks hooks_;
  platform::Desktop& desktop_;
};

}  // namespace tavro
