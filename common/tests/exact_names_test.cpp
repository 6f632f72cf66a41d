// File names match exactly: the check that finds case-blind comparisons of paths, and the product clean of them.
#include <gtest/gtest.h>

#include <string>

#include "tavro/files.hpp"
#include "tavro/platform/process.hpp"
#include "tavro/testing/tempdir.hpp"

using namespace tavro;

namespace {

const std::string kRepo = TAVRO_SOURCE_DIR;
const std::string kFixtures = kRepo + "/common/tests/fixtures/exact_names/";

platform::RunResult check(const std::vector<std::string>& folders) {
  std::vector<std::string> argv{"bash", kRepo + "/scripts/check-exact-names"};
  argv.insert(argv.end(), folders.begin(), folders.end());
  auto r = platform::runProgram(argv);  // standard output only
  EXPECT_TRUE(r.ok()) << r.err.message();
  return r.value;
}

// The file:line of each reported line.
std::vector<std::string> places(const std::string& output) {
  std::vector<std::string> out;
  for (size_t at = 0; at < output.size();) {
    size_t nl = output.find('\n', at);
    std::string line = output.substr(at, nl - at);
    size_t c1 = line.find(':'), c2 = line.find(':', c1 + 1);
    out.push_back(line.substr(0, c2));
    at = nl == std::string::npos ? output.size() : nl + 1;
  }
  return out;
}

}  // namespace

TEST(ExactNames, EveryCaseBlindComparisonOfAPathIsFoundAndAKindTestIsNot) {
  auto dirty = check({kFixtures + "dirty"});
  EXPECT_EQ(dirty.exitCode, 1);
  std::vector<std::string> want;
  for (int line = 1; line <= 7; ++line) want.push_back(kFixtures + "dirty/index.cpp:" + std::to_string(line));
  EXPECT_EQ(places(dirty.output), want) << dirty.output;

  auto clean = check({kFixtures + "clean"});
  EXPECT_EQ(clean.exitCode, 0) << clean.output;
  EXPECT_EQ(clean.output, "");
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
  ASSERT_FALSE(dirty.empty());
  for (const char* folder : {"launcher/src", "common/src", "tavro-setup/src"}) {
    tavro::testing::TempDir t;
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
