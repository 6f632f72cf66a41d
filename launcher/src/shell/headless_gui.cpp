#include "shell/headless_gui.hpp"

#include "shell/shell.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/platform/process.hpp"

namespace tavro {

void HeadlessGui::post(std::function<void()> fn) {
  {
    std::lock_guard l(mu_);
    if (fn) q_.push_back(std::move(fn));
    ++wakeups_;
  }
  cv_.notify_one();
}

void HeadlessGui::loop() {
  std::unique_lock l(mu_);
  while (!done_) {
    cv_.wait(l, [&] { return done_ || wakeups_ > 0; });
    while (!q_.empty() && !done_) {
      auto fn = std::move(q_.front());
      q_.pop_front();
      l.unlock();
      fn();
      l.lock();
    }
    if (wakeups_ > 0 && !done_) {
      wakeups_ = 0;
      l.unlock();
      redraw();
      l.lock();
    }
  }
}

void HeadlessGui::redraw() {
  Snapshot s = app_.snapshot();
  std::string tip = "Tavro Studio";
  if (s.phase == phaseBusy && !s.step.empty()) tip += ": " + s.step;
  else if (s.phase == phaseError && !s.errMsg.empty()) tip += ": " + s.errMsg;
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
  app_.log.printf("notice: %s: %s", title, text);
  std::lock_guard l(mu_);
  balloons_.emplace_back(title, text);
}

std::vector<std::pair<std::string, std::string>> HeadlessGui::balloons() const {
  std::lock_guard l(mu_);
  return balloons_;
}

void HeadlessGui::openWindow(const std::string& path) {
  int port = app_.config()->getOr(settings::PanelPort);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + (path.empty() ? "/" : path);
  app_.log.printf("window: %s", url);
  // no window of our own here: the default browser shows the panel on a desktop session
  // (signed in as the local user, like the window; the log keeps the address without the key)
  if (!platform::getEnv("DISPLAY").empty() || !platform::getEnv("WAYLAND_DISPLAY").empty())
    (void)platform::startDetached({"xdg-open", app_.signInURL ? app_.signInURL(path.empty() ? "/" : path) : url});
}

void HeadlessGui::exit() {
  {
    std::lock_guard l(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

Result<std::unique_ptr<Gui>> newGUI(App& app) { return {std::make_unique<HeadlessGui>(app), {}}; }

}  // namespace tavro
