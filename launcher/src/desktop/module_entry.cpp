// The module's entry points, the names the program looks up in it.
#include <type_traits>

#include "desktop/gtk_gui.hpp"
#include "shell/desktop_module.hpp"
#include "tavro/platform/gtk_dialogs.hpp"
#include "tavro/platform/host.hpp"

extern "C" bool tavro_desktop_open(tavro::App& app, tavro::TrayHooks& hooks, std::unique_ptr<tavro::Gui>& gui,
                                   std::string& why) {
  if (!gtk_init_check(nullptr, nullptr)) {
    why = "no display opens";
    for (const char* var : {"WAYLAND_DISPLAY", "DISPLAY"})
      if (std::string v = tavro::platform::getEnv(var); !v.empty()) why += std::string(" at ") + var + "=" + v;
    return false;
  }
  // a copy: on a failure the program's headless form takes the hooks
  auto g = tavro::GtkGui::make(app, hooks, {});
  if (g.err) {
    why = g.err.message();
    return false;
  }
  if (app.dialogs) {
    auto boxes = std::make_unique<tavro::platform::GtkDialogs>(std::move(app.dialogs));
    // the App keeps its boxes past the loop's end, when other threads' boxes stop waiting for it
    g.value->whenLoopEnds([boxes = boxes.get()] { boxes->guiEnded(); });
    app.dialogs = std::move(boxes);
  }
  gui = std::move(g.value);
  return true;
}
static_assert(std::is_same_v<decltype(tavro_desktop_open), tavro::DesktopEntry>, "the entry point the program calls");

// The updater's boxes: the same GTK boxes in front of the logged ones, with no window or tray.
extern "C" bool tavro_desktop_boxes(std::unique_ptr<tavro::platform::Dialogs>& boxes) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  boxes = std::make_unique<tavro::platform::GtkDialogs>(std::move(boxes));
  return true;
}
static_assert(std::is_same_v<decltype(tavro_desktop_boxes), tavro::DesktopBoxesEntry>, "the entry point the updater calls");
