/*
 * Checks the watchdog over the services on made-up service states. One monitorTick() acts only in
 * the running phase: it turns the first dead service into the error phase with a message and logs
 * the end of its log file. monitor() repeats the tick on the app's clock until quitting is set.
 */
#include <gtest/gtest.h>

#include "start/start.hpp"
#include "support/rig.hpp"
#include "tavro/clock.hpp"

using namespace tavro;
using namespace std::chrono;

TEST(Watchdog, ReportsTheFirstDeadServiceOnlyWhileRunning) {
  hwtest::Rig r;
  testutil::put(r.app->p.Logs / "comfyui.log", "a\nb\nc\nd\ne\nf\nlast\n");
  r.states(true, false, false);
  r.app->setPhase(phaseBusy);
  monitorTick(*r.app);
  EXPECT_EQ(r.app->snapshot().phase, phaseBusy);
  r.app->setPhase(phaseRunning);
  monitorTick(*r.app);
  auto s = r.app->snapshot();
  EXPECT_EQ(s.phase, phaseError);
  EXPECT_EQ(s.errMsg, "comfyui остановился сам. «Перезапустить» или см. data/logs/comfyui.log");
  auto log = r.logText();
  // Of the seven lines written, the last five are logged; a and b are left out.
  EXPECT_NE(log.find("comfyui died:\nc\nd\ne\nf\nlast"), std::string::npos) << log;
  r.app->setPhase(phaseRunning);
  r.states(false, false, true);
  monitorTick(*r.app);
  EXPECT_EQ(r.app->snapshot().errMsg, "ollama остановился сам. «Перезапустить» или см. data/logs/ollama.log");
}

TEST(Watchdog, ARedisThatEndedSaysTheChatWentWithIt) {
  hwtest::Rig r;
  r.states([] { return ServiceStates{{"ollama", true}, {"comfyui", true}, {"redis", false}, {"openwebui", false}}; });
  r.app->setPhase(phaseRunning);
  monitorTick(*r.app);
  EXPECT_EQ(r.app->snapshot().errMsg,
            "redis остановился сам. «Перезапустить» или см. data/logs/redis.log\n"
            "Чат остановлен вместе с ним: без него чат снова принимал бы завершённые входы.");
}

TEST(Watchdog, LoopTicksEveryFiveSecondsOnTheInjectedClock) {
  hwtest::Rig r;
  FakeClock clock;
  r.app->clock = &clock;
  int calls = 0;
  r.states([&] {
    // Set during the third look, but noticed only after one more wait: four waits of 5 s make 20,
    // with calls still at 3.
    if (++calls == 3) r.app->quitting = true;
    return ServiceStates{{"ollama", true}};
  });
  r.app->setPhase(phaseRunning);
  monitor(*r.app);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(clock.slept(), seconds(20));  // the fourth wait ends the loop
  EXPECT_EQ(r.app->snapshot().phase, phaseRunning);
}
