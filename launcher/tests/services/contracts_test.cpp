// The launcher's side of the data files it shares with the chat tools: the same
// samples the tools' tests read (tests/contracts/).
#include <gtest/gtest.h>

#include "hardware/gamepause.hpp"
#include "services/chatfiles.hpp"
#include "support/testutil.hpp"

using namespace tavro;

namespace {

constexpr int64_t kNow = 1767225600;  // the moment every sample describes

fs::path samples() { return fs::path(TAVRO_SOURCE_DIR) / "tests/contracts"; }

// A data folder holding one sample under its own name.
struct Data {
  testutil::TempDir dir;
  explicit Data(const std::string& name) { fs::copy_file(samples() / name, dir.path / name); }
};

}  // namespace

TEST(Contracts, QueueSampleReadsAsTheToolsWroteIt) {
  Data d("queue.json");
  auto jobs = readQueue(d.dir.path, kNow, false);
  struct Want {
    std::string id, who;
    bool running;
    int64_t waited, runningS, eta, left, startsIn;
  };
  std::vector<Want> want{{"3f9a1c2e", "Мария", true, 4, 12, 30, 18, 0},
                         {"b7d40e91", "Олег", false, 9, 0, 25, 25, 18},
                         {"c0ffee42", "гость", false, 3, 0, 113, 113, 43}};
  ASSERT_EQ(jobs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& j = jobs[i];
    const auto& w = want[i];
    EXPECT_EQ(j.ID, w.id);
    EXPECT_EQ(j.Who, w.who);
    EXPECT_EQ(j.Running, w.running) << w.id;
    EXPECT_EQ(j.WaitedS, w.waited) << w.id;
    EXPECT_EQ(j.RunningS, w.runningS) << w.id;
    EXPECT_EQ(j.EtaS, w.eta) << w.id;
    EXPECT_EQ(j.LeftS, w.left) << w.id;
    EXPECT_EQ(j.StartsInS, w.startsIn) << w.id;
  }
  EXPECT_EQ(jobs[2].What, "Видео (Rapid): волны накатывают на берег 🌊");
  EXPECT_EQ(jobs[0].Uid, "a1b2c3d4-maria");
  EXPECT_EQ(jobs[2].Uid, "c9d0e1f2-noname");
  // fresh up to 14 s after its update; older, only while the chat server runs
  EXPECT_EQ(readQueue(d.dir.path, 1767225612, false).size(), 3u);
  EXPECT_TRUE(readQueue(d.dir.path, 1767225613, false).empty());
  EXPECT_EQ(readQueue(d.dir.path, 1767225613, true).size(), 3u);
}

TEST(Contracts, ActivitySampleKeepsTheLastFifteenMinutesOldestFirst) {
  Data d("activity.json");
  auto items = readActivity(d.dir.path, kNow, true);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Kind, "chat");
  EXPECT_EQ(items[0].What, "Думает над ответом");
  EXPECT_EQ(items[0].Who, "");
  EXPECT_EQ(items[0].Said, "сколько ёлок нужно на новогодний корпоратив?");
  EXPECT_DOUBLE_EQ(items[0].Since, 1767225301.125);
  EXPECT_EQ(items[1].Kind, "llm");
  EXPECT_EQ(items[1].Who, "Олег");
  EXPECT_EQ(items[1].Said, "закат над морем 🌅 в стиле Моне");
  EXPECT_EQ(items[0].Uid, "c9d0e1f2-guest");
  EXPECT_EQ(items[1].Uid, "e5f6a7b8-oleg");
  // an item counts for 900 s after its start
  EXPECT_EQ(readActivity(d.dir.path, 1767226200, true).size(), 2u);
  auto later = readActivity(d.dir.path, 1767226201, true);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].Kind, "llm");
  EXPECT_TRUE(readActivity(d.dir.path, kNow, false).empty());
}

TEST(Contracts, GamePauseIsWrittenByteForByteAsTheSample) {
  testutil::TempDir d;
  fs::path file = d / "gpu_pause.json";
  ASSERT_FALSE(writeGPUPause(file, {true, "eldenring.exe", 1767225480, 1767225598}));
  EXPECT_EQ(testutil::get(file), testutil::get(samples() / "gpu_pause.json"));
  // a whole record replaces the old one; no temporary file stays behind
  ASSERT_FALSE(writeGPUPause(file, {}));
  EXPECT_EQ(testutil::get(file), R"({"paused":false,"app":"","since":0,"updated":0})");
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 1);
}
