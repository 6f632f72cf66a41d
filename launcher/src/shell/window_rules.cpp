#include "shell/window_rules.hpp"

#include <algorithm>

namespace tavro {

Rect mainWindowRect(int screenW, int screenH, const std::optional<Rect>& workArea) {
  if (workArea && workArea->w > 0 && workArea->h > 0) {
    const Rect& a = *workArea;
    int w = std::min(1320, a.w), h = std::min(860, a.h);
    return {a.x + (a.w - w) / 2, a.y + (a.h - h) / 2, w, h};
  }
  int w = std::min(screenW, 1320), h = std::min(screenH - 40, 860);
  return {(screenW - w) / 2, (screenH - h) / 2, w, h};
}

bool darkFromColorScheme(std::optional<uint32_t> scheme) { return scheme && *scheme == 1; }

std::string windowStartScript(bool english, const std::string& windowId) {
  std::string locale = english ? "en-US" : "ru-RU";
  // the locale goes in once per window, at its first document: a later one (the chat frame
  // reloaded after the page set a new language) keeps what the page chose
  return "(function () {\n"
         "  try {\n"
         "    if (String(location.protocol).indexOf('http') !== 0) return;\n"
         "    var s = window.localStorage;\n"
         "    if (s.getItem('tavroSidebar') !== '1') { s.setItem('sidebar', 'true'); s.setItem('tavroSidebar', '1'); }\n"
         "    if (s.getItem('tavroWindow') === '" + windowId + "') return;\n"
         "    s.setItem('tavroWindow', '" + windowId + "');\n"
         "    var l = '" + locale + "';\n"
         "    if (s.getItem('tavroLocale') !== l) { s.setItem('locale', l); s.setItem('tavroLocale', l); }\n"
         "  } catch (e) {}\n"
         "})();\n";
}

bool grantMedia(const std::string& pageURI, const std::string& studioOrigin, bool display) {
  if (display || studioOrigin.empty()) return false;
  // the origin itself, not a longer host that begins with it (127.0.0.1:80811)
  return pageURI.size() > studioOrigin.size() && pageURI.compare(0, studioOrigin.size(), studioOrigin) == 0 &&
         pageURI[studioOrigin.size()] == '/';
}

}  // namespace tavro
