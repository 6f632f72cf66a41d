// The check that every thread of the product starts guarded, run on fixture files.
#include <gtest/gtest.h>

#include <string>

#include "check_report.hpp"

using namespace tavro;

namespace {

const std::string kFixtures = checks::kRepo + "/common/tests/fixtures/threads";

platform::RunResult check(const std::vector<std::string>& args) { return checks::run("check-thread-starts", args); }

}  // namespace

// Each way of starting a bare thread is named by its line; a guarded start, a thread id,
// a comment and a list of other things are not.
TEST(ThreadStarts, EveryBareStartIsListedAndNothingElse) {
  std::string want;
  for (int line : {2, 3, 4, 5, 6, 7, 10}) want += kFixtures + "/starts.cpp:" + std::to_string(line) + ":\n";
  auto r = check({kFixtures});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(checks::places(r.output), want) << r.output;

  auto excused = check({"--except", kFixtures + "/starts.cpp", kFixtures});
  EXPECT_EQ(excused.exitCode, 0) << excused.output;
  EXPECT_EQ(excused.output, "");
  EXPECT_EQ(check({kFixtures + "/none"}).exitCode, 2);
}
