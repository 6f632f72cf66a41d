#include "services/chatfiles.hpp"

#include <gtest/gtest.h>

#include "support/rig.hpp"
#include "tavro/clock.hpp"

using namespace tavro;
using namespace std::chrono;

namespace {
int64_t unixSecs(FakeClock& c) { return duration_cast<seconds>(c.now().time_since_epoch()).count(); }
}  // namespace

TEST(Queue, FreshAndStaleFilesAndTheReset) {
  hwtest::Rig r;
  FakeClock clock;
  r.app->clock = &clock;
  auto write = [&](int64_t age) {
    testutil::put(r.app->p.Data / "queue.json",
                  R"({"updated":)" + std::to_string(unixSecs(clock) - age) +
                      R"(.7,"jobs":[{"id":"a1","who":"ann","what":"picture","running":true,"waited_s":3,)"
                      R"("running_s":4,"eta_s":30,"left_s":26,"starts_in_s":0},{"id":"b2","running":false}]})");
  };
  auto read = [&](bool chatUp) { return readQueue(r.app->p.Data, unixSecs(clock), chatUp); };
  write(10);
  auto jobs = read(false);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].Who, "ann");
  EXPECT_TRUE(jobs[0].Running);
  EXPECT_EQ(jobs[0].LeftS, 26);
  write(20);
  EXPECT_TRUE(read(false).empty());
  EXPECT_EQ(read(true).size(), 2u);
  testutil::put(r.app->p.Data / "activity.json", "{}");
  EXPECT_FALSE(clearQueue(r.app->p.Data));
  EXPECT_EQ(testutil::get(r.app->p.Data / "queue.json"), R"({"updated":0,"jobs":[]})");
  EXPECT_FALSE(fs::exists(r.app->p.Data / "activity.json"));
  EXPECT_TRUE(read(true).empty());
  testutil::put(r.app->p.Data / "queue.json", "{not json");
  EXPECT_TRUE(read(true).empty());
}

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
  EXPECT_TRUE(readActivity(r.app->p.Data, now, false).empty());
  auto a = readActivity(r.app->p.Data, now, true);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].What, "first");
  EXPECT_EQ(a[0].Said, "hi");
  EXPECT_EQ(a[1].What, "answer");
}
