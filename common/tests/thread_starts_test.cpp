// The check that every thread of the product starts guarded, run on fixture files.
#include <gtest/gtest.h>

#include <string>

#include "tavro/platform/process.hpp"

using namespace tavro;

namespace {

const std::string kRepo = TAVRO_SOURCE_DIR;
const std::string kFixtures = kRepo + "/common/tests/fixtures/threads";

platform::RunResult check(std::vector<std::string> args) {
  args.insert(args.begin(), {"bash", kRepo + "/scripts/check-thread-starts"});
  auto r = platform::runProgram(args);  // stdout only
  EXPECT_TRUE(r.ok()) << r.err.message();
  return r.value;
}

}  // namespace

// Each way of starting a bare thread is named by its line; a guarded start, a thread id,
// a comment and a list of other things are not.
TEST(ThreadStarts, EveryBareStartIsListedAndNothingElse) {
  std::string want;
  for (int line : {2, 3, 4, 5, 6, 7, 10}) want += kFixtures + "/starts.cpp:" + std::to_string(line) + ":";
  auto r = check({kFixtures});
  EXPECT_EQ(r.exitCode, 1);
  std::string got;
  for (size_t at = 0; at < r.output.size();) {
    size_t nl = r.output.find('\n', at);
    std::string line = r.output.substr(at, nl - at);
    size_t c2 = line.find(':', line.find(':') + 1);
    got += line.substr(0, c2 + 1);
    at = nl == std::string::npos ? r.output.size() : nl + 1;
  }
  EXPECT_EQ(got, want) << r.output;

  auto excused = check({"--except", kFixtures + "/starts.cpp", kFixtures});
  EXPECT_EQ(excused.exitCode, 0) << excused.output;
  EXPECT_EQ(excused.output, "");
  EXPECT_EQ(check({kFixtures + "/none"}).exitCode, 2);
}
