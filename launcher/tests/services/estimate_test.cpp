/*
 * Checks the size estimate and the live progress of an install against real files in a temporary
 * folder, whose byte counts are the numbers asserted. A planned size is doubled unless the cache
 * holds a folder matching the package. Progress is then measured from a starting state, so files
 * must be laid down before installProgress to count as old and after it to count as growth.
 */
#include "services/estimate.hpp"

#include <gtest/gtest.h>

#include "support/testutil.hpp"

using namespace tavro;
using testutil::put;

namespace {

void file(const fs::path& p, size_t bytes) { put(p, std::string(bytes, 'x')); }

}  // namespace

TEST(InstallEstimate, TotalsDoubleWithoutACachedWheel) {
  testutil::TempDir d;
  fs::path cache = d / "uv";
  // One pattern per folder level below the cache root. The last must match the whole name, so
  // torchvision does not pass for torch.
  const std::vector<std::string> torch{"wheels-v*", "index", "*", "torch"};
  const int64_t MiB = 1 << 20;
  EXPECT_EQ(estimateTotal(cache, 3700 * MiB, torch), 7400 * MiB) << "no cache at all";
  fs::create_directories(cache / "wheels-v5/index/abc123/torchvision");
  EXPECT_EQ(estimateTotal(cache, 3700 * MiB, torch), 7400 * MiB) << "another package";
  fs::create_directories(cache / "wheels-v5/index/abc123/torch");
  EXPECT_EQ(estimateTotal(cache, 3700 * MiB, torch), 3700 * MiB);
  EXPECT_EQ(estimateTotal(cache, 6000 * MiB, {}), 12000 * MiB) << "no pattern: always doubled";
  struct Case {
    std::string pattern, name;
    bool match;
  };
  for (auto c : {Case{"wheels-v*", "wheels-v5", true}, Case{"wheels-v*", "wheels-", false},
                 Case{"*", "", true}, Case{"a*b*c", "axxbyyc", true}, Case{"a*b*c", "axxbyy", false},
                 Case{"torch", "torch", true}, Case{"torch", "torchx", false}})
    EXPECT_EQ(levelMatches(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
}

TEST(InstallEstimate, ShareNeverPassesNinetySevenPercent) {
  // The total is stretched once done passes 97%: 970 / 0.97 is exactly 1000, while 971 / 0.97 is
  // 1001.03, cut to 1001.
  EXPECT_EQ(shownTotal(970, 1000), 1000);
  EXPECT_EQ(shownTotal(971, 1000), 1001);
  EXPECT_EQ(shownTotal(0, 1000), 1000);
  testutil::TempDir d;
  EXPECT_EQ(dirSize(d / "missing"), 0);
  file(d / "a/b/c.bin", 300);
  file(d / "a/d.bin", 200);
  fs::create_symlink(d / "a/d.bin", d / "a/link");  // counted as an entry, not followed
  // 300 + 200; following the link would give 700.
  EXPECT_EQ(dirSize(d / "a"), 500);
}

TEST(InstallEstimate, SamplesGrowthAndNewCacheFoldersUntilStopped) {
  testutil::TempDir d;
  fs::path env = d / "venv", cache = d / "uv";
  file(env / "old.bin", 1000);
  file(cache / "old-entry/x", 5000);  // present at the start: never counted
  FakeClock clock;
  DownloadTracker dl(clock);
  auto stop = installProgress(dl, clock, cache, {"Open WebUI 0.11.4", env, 100000, {}});
  auto first = dl.dlInfo();
  EXPECT_EQ(first.Name, "Open WebUI 0.11.4");
  EXPECT_TRUE(first.Install);
  EXPECT_EQ(first.Done, 0);
  EXPECT_EQ(first.Total, 200000);
  file(env / "new.bin", 2000);
  file(cache / "archive-v0/fresh/y", 3000);  // archive-v0 itself is new too: counted once
  file(cache / "old-entry/z", 7000);
  // 2000 bytes of growth in env plus 3000 in the fresh cache folder. The 7000 added under
  // old-entry stay out, because that folder was there at the start.
  ASSERT_TRUE(testutil::waitFor([&] { return dl.dlInfo().Done == 5000; })) << dl.dlInfo().Done;
  EXPECT_EQ(dl.dlInfo().Started, first.Started) << "the same progress goes on";
  stop();
  EXPECT_FALSE(dl.dlInfo().Active);
  dl.dlUpdate("next", 1, 2);
  stop();  // a second stop ends nothing more
  EXPECT_EQ(dl.dlInfo().Name, "next");
}

TEST(InstallEstimate, AShrinkingFolderShowsNothingDone) {
  testutil::TempDir d;
  fs::path env = d / "venv";
  file(env / "big.bin", 4000);
  FakeClock clock;
  DownloadTracker dl(clock);
  auto stop = installProgress(dl, clock, d / "uv", {"PyTorch", env, 1000, {}});
  fs::remove(env / "big.bin");
  file(env / "small.bin", 10);
  // Done is 0 from the outset, so the check means something only after sampling has gone on past
  // the removal. The change of 10 - 4000 bytes must show as 0, not as a negative count.
  ASSERT_TRUE(testutil::waitFor([&] { return clock.slept() >= std::chrono::seconds(4); }));
  EXPECT_EQ(dl.dlInfo().Done, 0);
  EXPECT_EQ(dl.dlInfo().Total, 2000);
  stop();
}
