/*
 * Checks the record of the running download: its remaining time, when it starts over, its file
 * counts and how a tracked download closes it. A fake clock drives elapsed time, so the estimates
 * are exact. The last test fetches from a local file server and watches the record through the
 * tracker's own callback.
 */
#include "services/progress.hpp"

#include <gtest/gtest.h>

#include "support/testutil.hpp"
#include "tavro/i18n.hpp"
#include "tavro/testing/file_server.hpp"

using namespace tavro;
using namespace std::chrono;

namespace tavro {
const char* launcherTextTable();
}

namespace {
constexpr int64_t MiB = 1 << 20;
}  // namespace

TEST(DownloadTracker, RemainingTimeInSecondsMinutesAndHours) {
  registerTextTable(launcherTextTable());
  setLang("ru");
  struct Case {
    int64_t done, total;
    milliseconds elapsed;
    std::string want;
  };
  // The time left is elapsed * remaining / done: 1 of 100 MiB in 12 s leaves 99 * 12 = 1188 s,
  // about 20 min; 1 of 10000 MiB in 10 s leaves 99990 s, or 27.8 h. With nothing done or no total
  // there is no rate to go by, and the text stays empty.
  for (auto c : {Case{50 * MiB, 100 * MiB, 1500ms, ""},  // too early to tell
                 Case{50 * MiB, 100 * MiB, 10s, "~10 с"}, Case{MiB, 100 * MiB, 12s, "~20 мин"},
                 Case{MiB, 10000 * MiB, 10s, "~27.8 ч"}, Case{5 * MiB, 0, 10s, ""},  // no size given
                 Case{0, 100 * MiB, 10s, ""}}) {
    FakeClock clock;
    DownloadTracker p(clock);
    // The first report fixes the start, so the clock moves only after it.
    p.dlUpdate("x", c.done, c.total);
    clock.advance(c.elapsed);
    EXPECT_EQ(p.dlInfo().ETA(), c.want) << c.done << "/" << c.total << " after " << c.elapsed.count() << " ms";
  }
  setLang("en");
  FakeClock clock;
  DownloadTracker p(clock);
  p.dlUpdate("x", MiB, 100 * MiB);
  clock.advance(12s);
  EXPECT_EQ(p.dlInfo().ETA(), "~20 min");
  setLang("ru");
}

TEST(DownloadTracker, ANewNameRestartsTheRecordAndEndEmptiesIt) {
  FakeClock clock;
  int redraws = 0;
  // Counts dlInstall, both dlUpdate calls and dlEnd, which makes 4; reading with dlInfo must not
  // trigger a redraw.
  DownloadTracker p(clock, [&] { ++redraws; });
  p.dlInstall("PyTorch", 1, 10);
  auto first = p.dlInfo();
  EXPECT_TRUE(first.Active);
  EXPECT_TRUE(first.Install);
  // Without this step a restarted record would carry the same start time, and the checks on
  // Started could not tell the two cases apart.
  clock.advance(5s);
  p.dlUpdate("PyTorch", 2, 10);  // the same name: counts move, the start and the kind stay
  auto same = p.dlInfo();
  EXPECT_EQ(same.Started, first.Started);
  EXPECT_TRUE(same.Install);
  EXPECT_EQ(same.Done, 2);
  p.dlUpdate("Ollama v0.40.2", 3, 30);  // a new name: a new record, shown as a download
  auto other = p.dlInfo();
  EXPECT_EQ(other.Name, "Ollama v0.40.2");
  EXPECT_FALSE(other.Install);
  EXPECT_GT(other.Started, first.Started);
  p.dlEnd();
  auto empty = p.dlInfo();
  EXPECT_FALSE(empty.Active);
  EXPECT_EQ(empty.Name, "");
  EXPECT_EQ(empty.Done, 0);
  EXPECT_EQ(redraws, 4);  // every report and the end, not the kind flag
}

TEST(DownloadTracker, PlannedAndFinishedFiles) {
  FakeClock clock;
  DownloadTracker p(clock);
  p.setDLPlan(3);
  for (int i = 0; i < 3; ++i) p.fileDone();
  EXPECT_EQ(p.dlFiles(), std::make_pair(3, 3));
  // A new plan also clears the finished count, or this would still show 3 files.
  p.setDLPlan(0);
  EXPECT_EQ(p.dlFiles(), std::make_pair(0, 0));
}

TEST(DownloadTracker, TrackedDownloadEndsItsProgressEveryWay) {
  testutil::TempDir d;
  tavro::testing::FileServer server;
  tavro::testing::ServedFile f;
  f.body = std::string(3000, 'm');
  server.put("/m.bin", f);
  FakeClock clock;
  std::vector<std::string> shown;
  // The callback needs the tracker it is passed to, so it goes through a pointer that stays null
  // until construction is over.
  DownloadTracker* self = nullptr;
  DownloadTracker p(clock, [&] {
    // The end of a download calls back too, with an emptied record; skipping inactive ones keeps
    // the last name shown that of the download.
    if (self && self->dlInfo().Active) shown.push_back(self->dlInfo().Name);
  });
  self = &p;
  DownloadOptions opt;
  opt.tick = 1ms;
  ASSERT_FALSE(trackedDownload(p, Config(), "модель памяти чата", server.url("/m.bin"), d / "m.bin", opt));
  EXPECT_EQ(testutil::get(d / "m.bin"), f.body);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), "модель памяти чата");
  EXPECT_FALSE(p.dlInfo().Active);
  Error e = trackedDownload(p, Config(), "x", server.url("/missing"), d / "x.bin", opt);
  EXPECT_TRUE(e);
  EXPECT_FALSE(p.dlInfo().Active) << "ended after a failure too";
  // no token over plain http, whatever the settings hold
  ASSERT_FALSE(trackedDownload(p, Config(EnvMap{{"HF_TOKEN", "hf_secret"}}), "y", server.url("/m.bin"), d / "y.bin", opt));
  // Covers the requests of all three downloads, including the one made with a token in its
  // settings.
  for (auto& r : server.seen()) EXPECT_FALSE(r.headers.count("authorization")) << r.target;
}
