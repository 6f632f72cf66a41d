#include "shell/headless_gui.hpp"

#include "shell/shell.hpp"
#include "tavro/platform/display.hpp"

namespace tavro {

void HeadlessGui::loop() {
  for (;;) {
    queue_.waitForWork();
    if (!queue_.drain()) return;
    render();
  }
}

void HeadlessGui::render() {
  std::string tip = trayTooltip(commands_.state());
  std::lock_guard l(mu_);
  tooltip_ = tip;
  ++redraws_;
}

std::string HeadlessGui::tooltip() const {
  std::lock_guard l(mu_);
  return tooltip_;
}

int HeadlessGui::redraws() const {
  std::lock_guard l(mu_);
  return redraws_;
}

void HeadlessGui::balloon(const std::string& title, const std::string& text) {
  BalloonText b = balloonText(title, text);
  app_.log.printf("notice: %s: %s", b.title, b.text);
  std::lock_guard l(mu_);
  balloons_.emplace_back(b.title, b.text);
}

std::vector<std::pair<std::string, std::string>> HeadlessGui::balloons() const {
  std::lock_guard l(mu_);
  return balloons_;
}

void HeadlessGui::openWindow(const std::string& path) {
  int port = app_.config()->getOr(settings::PanelPort);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + (path.empty() ? "/" : path);
  app_.log.printf("window: %s", url);
  // no window of our own here: the default browser shows the panel on a desktop whose display
  // answers, as the module's window would (signed in as the local user, like the window; the
  // log keeps the address without the key); a stale DISPLAY has no browser to show it
  if (platform::displayAnswers(platform::displayNames()))
    desktop_.open(app_.signInURL ? app_.signInURL(path.empty() ? "/" : path) : url);
}

void HeadlessGui::exit() { queue_.stop(); }

Result<std::unique_ptr<Gui>> newHeadlessGUI(App& app, TrayHooks hooks) {
  return {std::make_unique<HeadlessGui>(app, std::move(hooks)), {}};
}

}  // namespace tavro
