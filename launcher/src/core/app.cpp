/*
 * Moves the launcher through its phases and keeps what its parts share consistent. A change goes
 * into the mutex-guarded Status first and a post to the GUI follows, so the redraw finds the new
 * state. Background loops sleep in pause until wakeAll ends their waits. A setting reaches the
 * file before the copy in memory is swapped, and the text helpers at the end cut long errors down
 * for display.
 */
#include "core/app.hpp"

#include <vector>

#include "core/gui_interface.hpp"
#include "core/version.hpp"
#include "tavro/i18n.hpp"
#include "tavro/strings.hpp"
#include "tavro/platform/host.hpp"

namespace tavro {

App::App(Paths paths) : p(std::move(paths)), selfPid(platform::processId()) {}
App::~App() = default;

void App::setPhase(Phase ph, const std::string& st) {
  status_.set(ph, st);
  post();
}

void App::setStep(const std::string& s) {
  status_.setStep(s);
  log.printf("step: %s", s);
  post();
}

void App::fail(const std::string& msg) {
  log.printf("ERROR: %v", msg);
  status_.setError(msg);
  post();
  if (dialogs) dialogs->showError("Tavro Studio", msg + T("\n\nПодробности: data/logs"));
}

void App::post(std::function<void()> fn) {
  // With no GUI, fn is dropped, not queued, so a caller cannot count on it having run.
  if (gui) gui->post(std::move(fn));
}

std::string App::version() const { return programVersion(p.Root); }

bool App::pause(std::chrono::milliseconds d) {
  std::unique_lock l(quitMu_);
  return !clock->waitFor(l, quitCv_, d, [&] { return quitting.load(); });
}

void App::wakeAll() {
  quitting.store(true);
  quitToken.cancel();
  // quitting is stored without the lock, so the lock is taken before the notice: a pause that has
  // tested the flag but not yet begun to wait still holds quitMu_ and would otherwise miss the
  // wake-up.
  std::lock_guard l(quitMu_);
  quitCv_.notify_all();
}

Error saveSetting(App& app, const std::string& key, const std::string& value) {
  // one lock over the file and the in-memory copy, so concurrent saves keep both changes
  if (Error e = checkSetting(key, value)) return e;  // the row's own rule, before anything is written
  std::lock_guard l(settingsLock());
  // A failed write returns here, before the swap, so the running settings stay as they were.
  if (Error e = writeSettings(app.p.Settings, {{key, value}})) return e;
  // Readers holding the earlier pointer keep a whole Config; the change shows when they next call
  // config().
  app.setConfig(std::make_shared<const Config>(app.config()->with({{key, value}})));
  return {};
}

void showError(App& app, const std::string& title, const std::string& text) {
  if (app.dialogs) app.dialogs->showError(title, text);
}

void showInfo(App& app, const std::string& title, const std::string& text) {
  if (app.dialogs) app.dialogs->showInfo(title, text);
}

void showErrorWait(App& app, const std::string& title, const std::string& text) {
  if (app.dialogs) app.dialogs->showErrorWait(title, text);
}

bool confirm(App& app, const std::string& title, const std::string& text) {
  // Without dialogs the answer is No, so an action that needs consent does not go ahead.
  return app.dialogs && app.dialogs->confirm(title, text);
}

int64_t unixNow(Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

std::string firstLine(const std::string& text) {
  auto nl = text.find('\n');
  return nl == std::string::npos ? text : text.substr(0, nl);
}

// The lines of a text that hold more than blanks, trimmed.
static std::vector<std::string> contentLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  // The last line needs no line feed: nl becomes the size, at becomes size + 1 and the loop ends.
  // "a\n\nb" gives "a" and "b".
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string line = trim(std::string_view(text).substr(at, nl - at));
    at = nl + 1;
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

// For example "start failed:\nport busy\nretry" becomes "start failed: port busy · retry".
std::string errorLine(const std::string& text) {
  std::string out;
  for (const std::string& line : contentLines(text)) {
    // a heading ends with ":" and reads on into its cause; other lines are items of their own
    if (!out.empty()) out += out.back() == ':' ? " " : " · ";
    out += line;
  }
  return out;
}

std::string errorGist(const std::string& text) {
  std::vector<std::string> lines = contentLines(text);
  if (lines.empty()) return "";
  // back() is valid because contentLines keeps no empty line. "a:\nb\nc" gives "a: c", while
  // "a\nb" gives "a".
  if (lines.size() == 1 || lines.front().back() != ':') return lines.front();
  return lines.front() + " " + lines.back();
}

Snapshot Status::snapshot() const {
  // The copy is made under the lock, so phase, step and error text belong to the same moment.
  std::lock_guard l(mu_);
  return s_;
}

void Status::set(Phase ph, const std::string& step) {
  std::lock_guard l(mu_);
  s_.phase = ph;
  s_.step = step;
  // Leaving the error phase drops its text, so a snapshot cannot pair a working phase with an old
  // failure.
  if (ph != phaseError) s_.errMsg.clear();
}

void Status::setStep(const std::string& step) {
  std::lock_guard l(mu_);
  s_.step = step;
}

void Status::setError(const std::string& msg) {
  std::lock_guard l(mu_);
  s_.phase = phaseError;
  s_.errMsg = msg;
}

}  // namespace tavro
