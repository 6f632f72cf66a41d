#pragma once
// The main window's rules that need no display: its size and place, the theme's
// reading and its one application per switch, and the start script of its pages.
#include <cstdint>
#include <optional>
#include <string>

namespace tavro {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

// A 1320 x 860 client area clamped to the monitor's work area and centred in it; without
// a known work area, to the screen less a 40-pixel taskbar and centred on the screen.
Rect mainWindowRect(int screenW, int screenH, const std::optional<Rect>& workArea);
inline constexpr int minClientW = 420, minClientH = 560;

// The settings portal's org.freedesktop.appearance color-scheme: dark only for 1
// (prefer dark); 0, 2, another value or none is light.
bool darkFromColorScheme(std::optional<uint32_t> scheme);

// The dark-mode state: a reading changes it only when it differs.
class Theme {
 public:
  explicit Theme(bool dark = false) : dark_(dark) {}
  bool dark() const { return dark_; }
  // true when the reading is a switch (and is now stored)
  bool changed(bool dark) {
    if (dark == dark_) return false;
    dark_ = dark;
    return true;
  }

 private:
  bool dark_;
};

// Run at the start of every document: the chat's sidebar once per web data folder, and the
// launcher's locale once per window (windowId: letters and digits, new for each window made),
// so a language the page sets later is never put back.
std::string windowStartScript(bool english, const std::string& windowId);

// Whether the window lets a page use the microphone or camera: the studio's own pages only
// (pageURI: the web view's page; studioOrigin: "http://127.0.0.1:8081"), never a screen capture.
bool grantMedia(const std::string& pageURI, const std::string& studioOrigin, bool display);

}  // namespace tavro
