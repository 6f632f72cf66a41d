// File names match exactly: the check that finds case-blind comparisons of paths, and the product clean of them.
#include <gtest/gtest.h>

#include <string>

#include "check_report.hpp"
#include "tavro/files.hpp"
#include "tavro/platform/process.hpp"
#include "tavro/testing/tempdir.hpp"

using namespace tavro;

namespace {

const std::string kRepo = checks::kRepo;
// The closing slash lets the tests append a folder name directly.
const std::string kFixtures = kRepo + "/common/tests/fixtures/exact_names/";

// An empty list passes no folder, and the script then falls back on the product folders it knows
// itself.
platform::RunResult check(const std::vector<std::string>& folders) { return checks::run("check-exact-names", folders); }

}  // namespace

TEST(ExactNames, EveryCaseBlindComparisonOfAPathIsFoundAndAKindTestIsNot) {
  auto dirty = check({kFixtures + "dirty"});
  EXPECT_EQ(dirty.exitCode, 1);
  std::string want;
  for (int line = 1; line <= 7; ++line) want += kFixtures + "dirty/index.cpp:" + std::to_string(line) + ":\n";
  EXPECT_EQ(checks::places(dirty.output), want) << dirty.output;

  auto clean = check({kFixtures + "clean"});
  EXPECT_EQ(clean.exitCode, 0) << clean.output;
  EXPECT_EQ(clean.output, "");
  // The exit code tells a folder that is not there (2) from findings (1) and from none (0).
  EXPECT_EQ(check({kFixtures + "missing"}).exitCode, 2);
}

TEST(ExactNames, TheLauncherTheInstallerAndTheSharedSourcesCompareNamesExactly) {
  auto r = check({});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "");
}

// Unasked, the check looks at each product folder: a comparison in any one of them is found.
TEST(ExactNames, TheCheckCoversEveryProductFolder) {
  const std::string dirty = readFile(kFixtures + "dirty/index.cpp").value;
  // Taking .value drops the read error, so an unreadable fixture would show up as empty text and
  // plant nothing to find.
  ASSERT_FALSE(dirty.empty());
  for (const char* folder : {"launcher/src", "common/src", "tavro-setup/src"}) {
    tavro::testing::TempDir t;
    // All three folders exist in each round but only one gets the dirty file, so the finding can
    // come from that one alone.
    for (const char* f : {"launcher/src", "common/src", "tavro-setup/src"}) std::filesystem::create_directories(t / f);
    std::filesystem::create_directories(t / "scripts");
    std::filesystem::copy_file(kRepo + "/scripts/check-exact-names", t / "scripts/check-exact-names");
    tavro::testing::put(t / folder / "index.cpp", dirty);
    auto r = platform::runProgram({"bash", (t / "scripts/check-exact-names").string()});
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(r.value.exitCode, 1) << folder;
    EXPECT_NE(r.value.output.find((t / folder / "index.cpp:1:").string()), std::string::npos) << r.value.output;
  }
}
