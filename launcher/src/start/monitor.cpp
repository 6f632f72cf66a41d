// The service watchdog.
#include "services/cmdlines.hpp"
#include "services/toolenv.hpp"
#include "start/start.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"

namespace tavro {

std::string loseSilent(App& app, Service& s) {
  app.log.printf("%s gave no answer within %s: it and what rests on it are stopped", s.Name,
                 durationString(redisAnswerBound));
  if (s.onLost) s.onLost();
  s.Stop();
  return format(T("%s не ответил за %s и остановлен. Чат остановлен вместе с ним: без его ответов чат не может "
                  "проверить, какие входы завершены. «Перезапустить» или см. data/logs/%s.log"),
                s.Name, durationString(redisAnswerBound), s.Name);
}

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
  // alive is not enough where silence opens something: a Redis waiting on a busy disk, or stopped,
  // leaves the chat unable to tell an ended sign-in
  auto svcs = app.services();
  for (auto& s : *svcs) {
    if (!s->watchAnswers || !s->Running() || s->Answers()) continue;
    app.fail(loseSilent(app, *s));
    return;
  }
}

void monitor(App& app) {
  while (app.pause(std::chrono::seconds(5))) monitorTick(app);
}

}  // namespace tavro
