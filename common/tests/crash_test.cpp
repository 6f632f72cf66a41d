#include "tavro/platform/crash.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <thread>

#include "tavro/files.hpp"
#include "tavro/testing/tempdir.hpp"

using namespace tavro;

namespace {

// Runs until the stack is gone; the sum after the call keeps it from becoming a loop.
[[gnu::noinline]] uint64_t deeper(uint64_t n) {
  volatile char pad[4096];
  pad[0] = static_cast<char>(n);
  if (n == 0) return 0;
  return deeper(n - 1) + static_cast<unsigned char>(pad[0]);
}

volatile uint64_t forever = UINT64_MAX;

void overflowOn(const std::filesystem::path& log, bool ownThread) {
  platform::installCrashReports(log);
  if (!ownThread) {
    deeper(forever);
    return;
  }
  // started as every thread of the program is started
  platform::guardedThread([] { deeper(forever); }).join();
}

}  // namespace

// A fault of a stack that ran out (a deep recursion over outside text, say) still leaves its
// record: the handler runs on a spare stack, on the main thread and on one started by
// guardedThread alike.
TEST(CrashReports, AStackOverflowIsRecorded) {
  GTEST_FLAG_SET(death_test_style, "fast");  // a forked child: it writes to this test's folder
  for (bool ownThread : {false, true}) {
    tavro::testing::TempDir d;
    auto log = d.path / "crash.log";
    EXPECT_EXIT(overflowOn(log, ownThread), ::testing::KilledBySignal(SIGSEGV), "fatal signal: SIGSEGV");
    auto text = readFile(log);
    ASSERT_TRUE(text.ok()) << text.err.message();
    EXPECT_NE(text.value.find("fatal signal: SIGSEGV"), std::string::npos) << (ownThread ? "thread" : "main");
  }
}
