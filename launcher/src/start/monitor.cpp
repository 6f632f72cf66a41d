// The service watchdog.
#include "services/toolenv.hpp"
#include "start/start.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"

namespace tavro {

void monitorTick(App& app) {
  if (app.snapshot().phase != phaseRunning) return;
  for (auto& [name, running] : serviceStates(app)) {
    if (running) continue;
    app.log.printf("%s died:\n%s", name, readLastLines(app.p.Logs / (name + ".log"), 5));
    std::string why = format(T("%s остановился сам. «Перезапустить» или см. data/logs/%s.log"), name, name);
    // the chat server went with it (its end stops it): said, so a closed chat is not a mystery
    if (name == "redis") why += "\n" + T("Чат остановлен вместе с ним: без него чат снова принимал бы завершённые входы.");
    app.fail(why);
    return;
  }
}

void monitor(App& app) {
  while (app.pause(std::chrono::seconds(5))) monitorTick(app);
}

}  // namespace tavro
