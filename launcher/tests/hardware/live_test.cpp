#include "hardware/live.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "hardware/hardware.hpp"
#include "support/ports.hpp"
#include "support/faketools.hpp"
#include "support/rig.hpp"
#include "tavro/clock.hpp"
#include "tavro/testing/process_locale.hpp"

using namespace tavro;
using namespace std::chrono;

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
  // the tool's warning before its row is passed over
  ASSERT_TRUE(parseLiveSmi("WARNING: infoROM is corrupted at gpu 0000:01:00.0\n"
                           "NVIDIA GeForce RTX 4090, 1234, 24564, 581.29, 37, 45, 61.52\n", l));
  EXPECT_EQ(l.VramTotal, 24564);
  // a Russian desktop's locale (GTK sets it) reads no decimal point: the power stays whole
  tavro::testing::RussianLocale ru;
  ASSERT_TRUE(ru.ok()) << "ru_RU.UTF-8 is missing: scripts/deps makes it";
  ASSERT_TRUE(parseLiveSmi("NVIDIA GeForce RTX 4090, 1234, 24564, 581.29, 37, 45, 61.52", l));
  EXPECT_DOUBLE_EQ(l.GPUPower, 61.52);
}

TEST(Live, PassWithoutACardStillSamplesTheMachine) {
  hwtest::Rig r;
  hwtest::FakeTools tools("");
  r.states(false, false, false);
  r.machine.setRAM(32768, 20480);
  r.machine.cpu = {100, 1000, true};
  LiveSampler s;
  Live l = livePass(*r.app, r.gpu, s);
  EXPECT_EQ(l.CPU, 0);  // the first pass has no base
  EXPECT_EQ(l.RAMTotal, 32768);
  EXPECT_EQ(l.RAMUsed, 12288);
  EXPECT_EQ(l.GPU, "");
  r.machine.cpu = {150, 1200, true};
  l = livePass(*r.app, r.gpu, s);
  EXPECT_DOUBLE_EQ(l.CPU, 75);
  EXPECT_NE(tools.calls().find("nvidia-smi --query-gpu=name,memory.used"), std::string::npos);
}

TEST(Live, NvidiaCardSeenByTheSamplerOnly) {
  hwtest::Rig r;
  hwtest::FakeTools tools("rtx4090");
  r.states(false, false, false);
  LiveSampler s;
  Live l = livePass(*r.app, r.gpu, s);
  EXPECT_EQ(l.GPU, "GeForce RTX 4090");
  EXPECT_EQ(l.VramTotal, 24564);
  EXPECT_EQ(r.gpu.snapshot().vendor, "");
}

// Two NVIDIA cards: the figures are the tuned card's (the second on the bus), not the first's.
TEST(Live, WithTwoNvidiaCardsTheFiguresAreOfTheTunedOne) {
  hwtest::Rig r;
  hwtest::FakeTools tools("two-cards-slow-first");
  r.states(false, false, false);
  auto g = nvidiaGPU();
  ASSERT_TRUE(g.ok()) << g.err.message();
  r.gpu.set(g.value);
  LiveSampler s;
  Live l = livePass(*r.app, r.gpu, s);
  EXPECT_EQ(l.GPU, "GeForce RTX 3090");
  EXPECT_EQ(l.VramTotal, 24576);
  EXPECT_EQ(l.GPUTemp, 66);
  EXPECT_NE(tools.calls().find("power.draw --format=csv,noheader,nounits -i 1"), std::string::npos) << tools.calls();
}

// The card's tool runs once in its repeat mode: a pass reads the rows it printed meanwhile and
// starts no process of its own.
TEST(Live, TheCardsToolRunsOnceForEveryPass) {
  hwtest::Rig r;
  hwtest::FakeTools tools("rtx4090");
  r.states(false, false, false);
  LiveSampler s;
  for (int i = 0; i < 6; ++i) {
    Live l = livePass(*r.app, r.gpu, s);
    EXPECT_EQ(l.GPU, "GeForce RTX 4090") << "pass " << i;
    EXPECT_EQ(l.GPUUtil, 37);
  }
  std::string calls = tools.calls();
  size_t runs = 0;
  for (size_t at = 0; (at = calls.find("nvidia-smi ", at)) != std::string::npos; ++at) ++runs;
  EXPECT_EQ(runs, 1u) << calls;
}

TEST(Live, AmdCardFromTheSystem) {
  hwtest::Rig r;
  hwtest::FakeTools tools("");
  r.states(false, false, false);
  auto sys = platform::newLinuxGpuSystem(hwtest::fixture("sys-amd"), "/nonexistent");
  r.app->gpuSys = sys.get();
  liveDetect(*r.app->gpuSys, r.gpu);
  ASSERT_EQ(r.gpu.snapshot().vendor, "amd");
  LiveSampler s;
  Live l = livePass(*r.app, r.gpu, s);
  EXPECT_EQ(l.GPU, "Radeon RX 7900 XTX");
  EXPECT_EQ(l.Driver, "AMD");
  EXPECT_EQ(l.VramTotal, 24560);
  EXPECT_EQ(l.VramUsed, 2048);
  EXPECT_EQ(l.GPUUtil, 37);
  EXPECT_EQ(l.GPUTemp, 61);
  EXPECT_EQ(tools.calls().find("memory.used"), std::string::npos);  // no nvidia-smi sample for an AMD card
}

TEST(Live, LoopPublishesEachPassAndDetectsOnce) {
  hwtest::Rig r;
  hwtest::FakeTools tools("rtx4090");
  FakeClock clock;
  r.app->clock = &clock;
  int passes = 0;
  r.states([&] {
    if (++passes == 2) r.app->quitting = true;
    return ServiceStates{};
  });
  LiveFeed feed;
  liveLoop(*r.app, r.gpu, feed);
  EXPECT_EQ(r.gpu.snapshot().vendor, "nvidia");
  EXPECT_EQ(r.gpu.snapshot().vram, 24564);
  EXPECT_EQ(feed.snapshot().GPU, "GeForce RTX 4090");
  EXPECT_EQ(clock.slept(), seconds(4));
  EXPECT_EQ(passes, 2);
}

// Ollama is asked for its loaded models while someone reads the sample, not at every pass of an
// idle studio; the tray's count of generation jobs is no such read.
TEST(Live, OllamaIsAskedOnlyWhileTheFiguresAreRead) {
  hwtest::Rig r;
  hwtest::FakeTools tools("");
  FakeClock clock;
  r.app->clock = &clock;
  int port = fakes::claimPorts(1);
  ASSERT_NE(port, 0);
  int ls = fakes::listenLoopback(port, 64);
  ASSERT_GE(ls, 0);
  std::atomic<int> asked{0};
  std::thread server([&] {
    for (int c; (c = ::accept(ls, nullptr, nullptr)) >= 0; ::close(c)) ++asked;  // no answer: an error at once
  });
  Endpoints at = r.app->endpoints();
  at.ollama.port = port;
  r.app->setEndpoints(at);
  LiveFeed feed;
  int passes = 0;
  std::vector<int> askedAt;
  r.states([&] {
    askedAt.push_back(asked.load());
    ++passes;
    if (passes <= 3 || passes == 12) feed.snapshot();  // read, then left alone
    else feed.jobs();
    if (passes == 20) r.app->quitting = true;
    return ServiceStates{{"ollama", true}, {"comfyui", false}, {"openwebui", false}};
  });
  liveLoop(*r.app, r.gpu, feed);
  ::shutdown(ls, SHUT_RDWR);
  ::close(ls);
  server.join();
  ASSERT_EQ(askedAt.size(), 20u);
  // asked at each pass while read and five after; then not until the next read
  EXPECT_GT(askedAt[9], askedAt[8]);   // the fifth pass after the last read still asks
  EXPECT_EQ(askedAt[12], askedAt[9]);  // then none
  EXPECT_GT(askedAt[13], askedAt[12]);  // read again: asked again
  EXPECT_EQ(asked.load(), askedAt[18]);
}
