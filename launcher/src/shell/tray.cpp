/*
 * Turns the app's state into plain data and menu choices back into actions. readTray gathers a
 * TrayState, and trayTooltip and trayMenu work from that alone. TrayCommands::run gets the chosen
 * id back and reads the phase and pause setting afresh, since either may have changed after the
 * menu was built.
 */
#include "shell/tray.hpp"

#include <thread>

#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/platform/crash.hpp"

namespace tavro {

TrayState readTray(App& app, const TrayHooks& h) {
  Snapshot snap = app.snapshot();
  TrayState s;
  s.phase = snap.phase;
  s.step = snap.step;
  s.errMsg = snap.errMsg;
  // An unset hook leaves its field's default, which shows as no pause, no jobs or no update.
  if (h.gamePauseApp) s.pausedBy = h.gamePauseApp();
  if (h.generationJobs) s.generationJobs = h.generationJobs();
  if (h.gpuPauseOn) s.gpuPauseOn = h.gpuPauseOn();
  if (h.pendingUpdate) s.pendingUpdate = h.pendingUpdate();
  return s;
}

std::string cutBytes(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  std::string out = s.substr(0, max);
  // a lead byte whose character does not fit: the broken tail reads as one U+FFFD
  size_t i = out.size();
  size_t back = 0;
  while (i > 0 && back < 4 && (static_cast<unsigned char>(out[i - 1]) & 0xC0) == 0x80) --i, ++back;
  if (i > 0) {
    unsigned char lead = static_cast<unsigned char>(out[i - 1]);
    size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // Cutting "aж" (61 D0 B6) at 2 leaves D0 with back 0; it needs 2 bytes and 0 + 1 < 2, so D0 is
    // replaced. A character that just fits stays.
    if (need > 1 && back + 1 < need) out.replace(i - 1, std::string::npos, "\xEF\xBF\xBD");
  }
  // max bounds only the kept text: U+FFFD for a lone lead byte adds 2 bytes and "…" 3, so a cut at
  // 120 can return 125.
  return out + "…";
}

std::string trayTooltip(const TrayState& s) {
  std::string t;
  switch (s.phase) {
    case phaseBusy: t = "Tavro Studio — " + s.step; break;
    case phaseRunning: t = T("Tavro Studio — работает"); break;
    case phaseError: t = T("Tavro Studio — ошибка: ") + errorGist(s.errMsg); break;
    default: t = T("Tavro Studio — остановлена"); break;
  }
  if (s.phase == phaseRunning && !s.pausedBy.empty()) t += format(T(" · пауза: запущена %s"), s.pausedBy);
  if (s.phase == phaseRunning && s.generationJobs > 0)
    t += format(T(" · генераций в очереди: %d"), s.generationJobs);
  return cutBytes(t, 120);
}

BalloonText balloonText(const std::string& title, const std::string& text) {
  return {cutBytes(title, 60), cutBytes(text, 250)};
}

std::vector<MenuEntry> trayMenu(const TrayState& s) {
  // An error counts as started, so the entry offers a stop; run() picks its hook by the same two
  // phases, and both must change together.
  bool running = s.phase == phaseRunning, started = running || s.phase == phaseError;
  std::string pause = s.pausedBy.empty() ? T("Пауза во время игр")
                                         : format(T("Пауза во время игр (сейчас: %s)"), s.pausedBy);
  std::string update = s.pendingUpdate.empty() ? T("Обновить студию") : format(T("Обновить до %s"), s.pendingUpdate);
  return {
      {cmdOpen, T("Открыть Tavro Studio")},
      {cmdChat, T("Чат в браузере"), running},
      {},
      {cmdStartStop, started ? T("Остановить") : T("Запустить"), s.phase != phaseBusy},
      {cmdRestart, T("Перезапустить"), started},
      {cmdGamePause, pause, true, true, s.gpuPauseOn},
      {},
      {cmdUpdate, update},
      {},
      {cmdQuit, T("Выход")},
  };
}

namespace {
void onThread(const std::function<void()>& fn) {
  // Nobody joins the thread, so what fn refers to must outlive it.
  if (fn) platform::guardedThread(fn).detach();
}
}  // namespace

void TrayCommands::run(int id, Gui& gui) {
  switch (id) {
    case cmdOpen: gui.openWindow(""); break;
    // the chat's own port lets in only what the panel passed: the chat opens through the panel
    case cmdChat:
      if (app_.signInURL) desktop_.open(app_.signInURL("/"));
      break;
    case cmdStartStop: {
      // the phase when the command arrives, not the label that was shown
      Phase ph = app_.currentPhase();
      onThread(ph == phaseRunning || ph == phaseError ? hooks_.stopAll : hooks_.startAll);
      break;
    }
    case cmdRestart: onThread(hooks_.restart); break;
    case cmdQuit: gui.exit(); break;
    case cmdUpdate: onThread(hooks_.update); break;
    case cmdGamePause:
      if (!hooks_.setGpuPause) break;
      onThread([this] {
        // Without a gpuPauseOn hook the pause reads as off, so the command turns it on.
        bool on = hooks_.gpuPauseOn && hooks_.gpuPauseOn();
        if (Error e = hooks_.setGpuPause(!on)) app_.log.printf("gpu pause: %v", e);
        app_.post();
      });
      break;
    default: break;
  }
}

}  // namespace tavro
