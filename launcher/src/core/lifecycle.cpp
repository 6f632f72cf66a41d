#include "core/app.hpp"
#include "core/entry.hpp"
#include "core/service.hpp"
#include "tavro/i18n.hpp"

namespace tavro {

// The installation steps are not part of this build yet: the start says so
// plainly instead of pretending that the services run.
void startAll(App& app) {
  std::unique_lock b(app.busy, std::try_to_lock);
  if (!b.owns_lock()) return;
  auto cfg = loadConfig(app.p);
  if (cfg.err) {
    app.fail(cfg.err.message());
    return;
  }
  app.setConfig(cfg.value);
  app.setPhase(phaseBusy);
  app.setStep(T("подготовка"));
  if (!installed(app)) app.setStep(T("первая установка — это надолго (~40 ГБ)"));
  std::string msg = T("службы не установлены: установка служб в этой сборке ещё недоступна");
  app.fail(msg);
  showError(app, T("Tavro Studio: ошибка запуска"), msg + "\n\n" + T("Подробности: data\\logs"));
}

void stopAll(App& app) {
  std::lock_guard b(app.busy);
  auto svcs = app.services();
  for (auto it = svcs->rbegin(); it != svcs->rend(); ++it) (*it)->Stop();
  app.setPhase(phaseStopped);
}

}  // namespace tavro
