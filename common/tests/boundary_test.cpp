#include <gtest/gtest.h>

#include <string>

#include "check_report.hpp"

using namespace tavro;

namespace {

const std::string kFixtures = checks::kRepo + "/common/tests/fixtures/boundary/";

tavro::platform::RunResult check(const std::string& folder) { return checks::run("check-platform-boundary", {folder}); }

}  // namespace

TEST(PlatformBoundary, ListsEverySystemHeaderAndCallAndNothingElse) {
  const std::string d = kFixtures + "dirty";
  std::string want;
  for (const char* at : {"/main.cpp:1:", "/main.cpp:3:", "/main.cpp:5:", "/main.cpp:8:", "/main.cpp:9:",
                         "/main.cpp:10:", "/main.cpp:11:", "/sub/casing.cpp:1:", "/sub/casing.cpp:2:", "/sub/casing.cpp:3:", "/sub/casing.cpp:6:",
                         "/sub/casing.cpp:7:", "/sub/casing.cpp:8:", "/sub/casing.cpp:9:", "/sub/climb.cpp:1:", "/sub/climb.cpp:2:", "/sub/signals.hpp:2:", "/sub/signals.hpp:3:",
                         "/sub/signals.hpp:6:", "/sub/signals.hpp:7:", "/sub/signals.hpp:8:"})
    want += d + at + "\n";
  auto dirty = check(d);
  EXPECT_EQ(dirty.exitCode, 1);
  EXPECT_EQ(checks::places(dirty.output), want) << dirty.output;

  auto clean = check(kFixtures + "clean");
  EXPECT_EQ(clean.exitCode, 0);
  EXPECT_EQ(clean.output, "");

  EXPECT_EQ(check(kFixtures + "missing").exitCode, 2);
}

// common/src is checked too, all but its platform folder: a file call placed beside
// the portable code fails, the same call inside platform/ is the layer's own business.
// std::regex is nobody's business: the platform folder is read for it as well.
TEST(PlatformBoundary, CommonSourcesOutsideThePlatformFolderAreChecked) {
  const std::string src = kFixtures + "common/src";
  auto r = check(src);
  EXPECT_EQ(r.exitCode, 1);
  std::string want;
  for (const char* at : {"/files.cpp:1:", "/files.cpp:8:", "/files.cpp:9:", "/files.cpp:13:",
                         "/platform/linux/match.cpp:1:", "/platform/linux/match.cpp:6:", "/platform/linux/match.cpp:7:",
                         "/platform/linux/match.cpp:8:"})
    want += src + at + "\n";
  EXPECT_EQ(checks::places(r.output), want) << r.output;
}
