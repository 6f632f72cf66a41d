/*
 * Exercises the background side of the launcher: the watchdog over the services, the readers of
 * the queue and activity files, and the live sampler of card and machine. A test feeds them
 * through the serviceStates hook, files in the temporary root, a fake machine and fake
 * command-line tools. Time comes from a FakeClock where it matters, so the loops finish without
 * real waiting. The loops run on the test's own thread and end when the hook sets quitting.
 */
#include "core/watchdog.hpp"

#include "core/entry.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "hardware/hardware.hpp"
#include "hwtest.hpp"
#include "hwtest_env.hpp"
#include "tavro/clock.hpp"

using namespace tavro;
using namespace std::chrono;

namespace {
// Replaces the app's service check with fixed answers. The flags are captured by value because the
// hook outlives this call, and the order of the list matters: the watchdog reports the first dead
// entry.
void states(hwtest::Rig& r, bool ollama, bool comfy, bool webui) {
  r.app->serviceStates = [=] {
    return std::vector<std::pair<std::string, bool>>{{"ollama", ollama}, {"comfyui", comfy}, {"openwebui", webui}};
  };
}
// The fake clock's time in whole Unix seconds, the unit of the timestamps in the queue and
// activity files.
int64_t unixSecs(FakeClock& c) { return duration_cast<seconds>(c.now().time_since_epoch()).count(); }
}  // namespace

// Outside the running phase a dead service is expected, so a tick in phaseBusy changes nothing.
// While running, comfyui and openwebui are both down but only comfyui, the earlier one, is
// reported. The launcher log gets the last five lines of that service's log: of the seven written
// here, c to last.
TEST(Watchdog, ReportsTheFirstDeadServiceOnlyWhileRunning) {
  hwtest::Rig r;
  testutil::put(r.app->p.Logs / "comfyui.log", "a\nb\nc\nd\ne\nf\nlast\n");
  states(r, true, false, false);
  r.app->setPhase(phaseBusy);
  monitorTick(*r.app);
  EXPECT_EQ(r.app->snapshot().phase, phaseBusy);
  r.app->setPhase(phaseRunning);
  monitorTick(*r.app);
  auto s = r.app->snapshot();
  EXPECT_EQ(s.phase, phaseError);
  EXPECT_EQ(s.errMsg, "comfyui остановился сам. «Перезапустить» или см. data\\logs\\comfyui.log");
  auto log = r.logText();
  EXPECT_NE(log.find("comfyui died:\nc\nd\ne\nf\nlast"), std::string::npos) << log;
  // The tick above left phaseError, in which nothing more would be reported, so the phase is set
  // back before the next case.
  r.app->setPhase(phaseRunning);
  states(r, false, false, true);
  monitorTick(*r.app);
  EXPECT_EQ(r.app->snapshot().errMsg, "ollama остановился сам. «Перезапустить» или см. data\\logs\\ollama.log");
}

// Each round waits five seconds, then looks at quitting, then ticks. Ticks fall at 5, 10 and 15
// seconds; the third sets quitting, which is seen after the wait that ends at 20.
TEST(Watchdog, LoopTicksEveryFiveSecondsOnTheInjectedClock) {
  hwtest::Rig r;
  FakeClock clock;
  r.app->clock = &clock;
  int calls = 0;
  r.app->serviceStates = [&] {
    if (++calls == 3) r.app->quitting = true;
    return std::vector<std::pair<std::string, bool>>{{"ollama", true}};
  };
  r.app->setPhase(phaseRunning);
  monitor(*r.app);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(clock.slept(), seconds(20));  // the fourth wait ends the loop
  EXPECT_EQ(r.app->snapshot().phase, phaseRunning);
}

// A queue file 20 seconds old is dropped while openwebui is down but still read while it is up;
// one 10 seconds old is read either way the service stands.
TEST(Queue, FreshAndStaleFilesAndTheReset) {
  hwtest::Rig r;
  FakeClock clock;
  r.app->clock = &clock;
  // Writes a queue stamped the given number of seconds ago. The ".7" makes the stamp a fraction,
  // which the reader has to accept, and the second job leaves out most fields, which must not
  // spoil the list.
  auto write = [&](int64_t age) {
    testutil::put(r.app->p.Data / "queue.json",
                  R"({"updated":)" + std::to_string(unixSecs(clock) - age) +
                      R"(.7,"jobs":[{"id":"a1","who":"ann","what":"picture","running":true,"waited_s":3,)"
                      R"("running_s":4,"eta_s":30,"left_s":26,"starts_in_s":0},{"id":"b2","running":false}]})");
  };
  states(r, false, false, false);
  write(10);
  auto jobs = readQueue(*r.app);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].Who, "ann");
  EXPECT_TRUE(jobs[0].Running);
  EXPECT_EQ(jobs[0].LeftS, 26);
  write(20);
  EXPECT_TRUE(readQueue(*r.app).empty());
  states(r, false, false, true);
  EXPECT_EQ(readQueue(*r.app).size(), 2u);
  // The file is 20 seconds old here, so the answer depends on openwebui's state; a list too short
  // to hold it has to count as down, not be read past its end.
  r.app->serviceStates = [] { return std::vector<std::pair<std::string, bool>>{{"ollama", true}}; };
  EXPECT_TRUE(readQueue(*r.app).empty());  // fewer than three services
  // With openwebui up again the file's age no longer hides it, so the empty result after
  // clearQueue comes from the emptied list itself.
  states(r, false, false, true);
  testutil::put(r.app->p.Data / "activity.json", "{}");
  clearQueue(*r.app);
  EXPECT_EQ(testutil::get(r.app->p.Data / "queue.json"), R"({"updated":0,"jobs":[]})");
  EXPECT_FALSE(fs::exists(r.app->p.Data / "activity.json"));
  EXPECT_TRUE(readQueue(*r.app).empty());
  // Broken JSON reads as an empty queue, not as an error.
  testutil::put(r.app->p.Data / "queue.json", "{not json");
  EXPECT_TRUE(readQueue(*r.app).empty());
}

// The items are 1, 16 and 14 minutes old: the 16-minute one is dropped and the other two come back
// in reverse of their order in the file. The file's own "updated" of 1 does not matter, but with
// openwebui down nothing is returned at all.
TEST(Queue, ActivitiesOfTheLastFifteenMinutesOldestFirst) {
  hwtest::Rig r;
  FakeClock clock;
  r.app->clock = &clock;
  int64_t now = unixSecs(clock);
  testutil::put(r.app->p.Data / "activity.json",
                R"({"updated":1,"items":[{"kind":"chat","what":"answer","since":)" + std::to_string(now - 60) +
                    R"(},{"kind":"llm","what":"old","since":)" + std::to_string(now - 16 * 60) +
                    R"(},{"kind":"chat","what":"first","who":"bo","said":"hi","since":)" + std::to_string(now - 14 * 60) +
                    "}]}");
  states(r, true, true, false);
  EXPECT_TRUE(readActivity(*r.app).empty());
  states(r, true, true, true);
  auto a = readActivity(*r.app);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].What, "first");
  EXPECT_EQ(a[0].Said, "hi");
  EXPECT_EQ(a[1].What, "answer");
}

// A row holds name, used and total memory, driver, load, temperature and power. The leading
// "NVIDIA " is cut from the name, figures that are not numbers become 0, and just the first row
// counts. A row of six fields is refused and leaves the Live as it was.
TEST(Live, NvidiaSmiLines) {
  struct Case {
    std::string line, gpu, driver;
    int64_t used, total, util, temp;
    double power;
  };
  for (auto c : {Case{"NVIDIA GeForce RTX 4090, 1234, 24564, 581.29, 37, 45, 61.52", "GeForce RTX 4090", "581.29", 1234,
                      24564, 37, 45, 61.52},
                 Case{"Quadro RTX 8000, 1, 2, 580.1, 3, 4, [N/A]", "Quadro RTX 8000", "580.1", 1, 2, 3, 4, 0},
                 Case{"NVIDIA X, N/A, 2, d, x, 4, 5\nsecond, 9, 9, 9, 9, 9, 9", "X", "d", 0, 2, 0, 4, 5}}) {
    Live l;
    EXPECT_TRUE(parseLiveSmi(c.line, l));
    EXPECT_EQ(l.GPU, c.gpu);
    EXPECT_EQ(l.Driver, c.driver);
    EXPECT_EQ(l.VramUsed, c.used);
    EXPECT_EQ(l.VramTotal, c.total);
    EXPECT_EQ(l.GPUUtil, c.util);
    EXPECT_EQ(l.GPUTemp, c.temp);
    EXPECT_DOUBLE_EQ(l.GPUPower, c.power);
  }
  Live l;
  EXPECT_FALSE(parseLiveSmi("NVIDIA GeForce RTX 4060, 1, 2, 3, 4, 5", l));
  EXPECT_EQ(l.GPU, "");
}

// The load comes from the change between two passes, so both must share one sampler. The counters
// are idle and total time: idle grows by 50 and total by 200, so 150 / 200 gives 75 %. Used memory
// is 32768 - 20480 = 12288 MB. With no card known, nvidia-smi is still tried.
TEST(Live, PassWithoutACardStillSamplesTheMachine) {
  hwtest::Rig r;
  hwtest::FakeTools tools("");
  states(r, false, false, false);
  r.machine.setRAM(32768, 20480);
  r.machine.cpu = {100, 1000, true};
  LiveSampler s;
  Live l = livePass(*r.app, s);
  EXPECT_EQ(l.CPU, 0);  // the first pass has no base
  EXPECT_EQ(l.RAMTotal, 32768);
  EXPECT_EQ(l.RAMUsed, 12288);
  EXPECT_EQ(l.GPU, "");
  r.machine.cpu = {150, 1200, true};
  l = livePass(*r.app, s);
  EXPECT_DOUBLE_EQ(l.CPU, 75);
  EXPECT_NE(tools.calls().find("nvidia-smi --query-gpu=name,memory.used"), std::string::npos);
}

// A pass fills in its own sample but does not record the card in the app; the vendor stays empty
// until liveDetect stores it.
TEST(Live, NvidiaCardSeenByTheSamplerOnly) {
  hwtest::Rig r;
  hwtest::FakeTools tools("rtx4090");
  states(r, false, false, false);
  LiveSampler s;
  Live l = livePass(*r.app, s);
  EXPECT_EQ(l.GPU, "GeForce RTX 4090");
  EXPECT_EQ(l.VramTotal, 24564);
  EXPECT_EQ(r.app->gpu()->vendor, "");
}

TEST(Live, AmdCardFromTheSystem) {
  hwtest::Rig r;
  hwtest::FakeTools tools("");
  states(r, false, false, false);
  // The app keeps a plain pointer, so this object has to stay alive through the detection and the
  // pass below.
  auto sys = platform::newLinuxGpuSystem(hwtest::fixture("sys-amd"), "/nonexistent");
  r.app->gpuSys = sys.get();
  // Detection comes first because the pass chooses its source by the stored vendor: for "amd" the
  // figures are read from the system object.
  liveDetect(*r.app);
  ASSERT_EQ(r.app->gpu()->vendor, "amd");
  LiveSampler s;
  Live l = livePass(*r.app, s);
  EXPECT_EQ(l.GPU, "Radeon RX 7900 XTX");
  EXPECT_EQ(l.Driver, "AMD");
  EXPECT_EQ(l.VramTotal, 24560);
  EXPECT_EQ(l.VramUsed, 2048);
  EXPECT_EQ(l.GPUUtil, 37);
  EXPECT_EQ(l.GPUTemp, 61);
  EXPECT_EQ(tools.calls().find("memory.used"), std::string::npos);  // no nvidia-smi sample for an AMD card
}

// Unlike a single pass, the loop stores the detected card in the app and publishes samples for
// liveInfo. Two passes take 4 seconds of fake time, 2 for each, and an empty service list does not
// disturb them.
TEST(Live, LoopPublishesEachPassAndDetectsOnce) {
  hwtest::Rig r;
  hwtest::FakeTools tools("rtx4090");
  FakeClock clock;
  r.app->clock = &clock;
  int passes = 0;
  r.app->serviceStates = [&] {
    if (++passes == 2) r.app->quitting = true;
    return std::vector<std::pair<std::string, bool>>{};
  };
  liveLoop(*r.app);
  EXPECT_EQ(r.app->gpu()->vendor, "nvidia");
  EXPECT_EQ(r.app->gpu()->vram, 24564);
  EXPECT_EQ(liveInfo(*r.app).GPU, "GeForce RTX 4090");
  EXPECT_EQ(clock.slept(), seconds(4));
  EXPECT_EQ(passes, 2);
}
