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

// Times out of range in the tools' files (a hand edit, a broken writer) are refused: an entry that holds
// one is dropped as malformed, and a list whose time is such counts as stale.
TEST(Queue, TimesOutOfRangeAreRefusedNotCast) {
  hwtest::Rig r;
  FakeClock clock;
  r.app->clock = &clock;
  int64_t now = unixSecs(clock);
  const char* wild[] = {"1e300", "-9.3e18", "18446744073709551615", "-1e300"};
  for (const char* w : wild) {
    SCOPED_TRACE(w);
    std::string n = std::to_string(now);
    // the list's own time: out of range is no fresh list, so it is not shown while the chat is down
    testutil::put(r.app->p.Data / "queue.json", R"({"updated":)" + std::string(w) + R"(,"jobs":[{"id":"a1"}]})");
    EXPECT_TRUE(readQueue(r.app->p.Data, now, false).empty());
    EXPECT_EQ(readQueue(r.app->p.Data, now, true).size(), 1u);
    // a job with such a number is dropped; the other stays
    testutil::put(r.app->p.Data / "queue.json", R"({"updated":)" + n + R"(,"jobs":[{"id":"a1","waited_s":)" + w +
                                                    R"(},{"id":"b2","waited_s":3}]})");
    auto jobs = readQueue(r.app->p.Data, now, false);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].ID, "b2");
    EXPECT_EQ(jobs[0].WaitedS, 3);
    // an activity whose time is out of range is dropped
    testutil::put(r.app->p.Data / "activity.json", R"({"items":[{"what":"wild","since":)" + std::string(w) +
                                                       R"(},{"what":"now","since":)" + n + "}]}");
    auto a = readActivity(r.app->p.Data, now, true);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].What, "now");
    // and so is a command
    testutil::put(r.app->p.Data / "queue_cmd.json", R"({"cmds":[{"cid":"x","op":"cancel","id":"a1","t":)" +
                                                        std::string(w) + R"(},{"cid":"y","op":"cancel","id":"b2","t":)" +
                                                        n + "}]}");
    ASSERT_FALSE(queueCommand(r.app->p.Data, now * 1'000'000'000, "cancel", "c3", ""));
    json cmds = json::parse(testutil::get(r.app->p.Data / "queue_cmd.json"))["cmds"];
    ASSERT_EQ(cmds.size(), 2u) << cmds;
    EXPECT_EQ(cmds[0]["cid"], "y");
    EXPECT_EQ(cmds[1]["id"], "c3");
  }
}
