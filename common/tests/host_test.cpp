#include "tavro/platform/host.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace tavro;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Host, OwnProgramAndIds) {
  std::string exe = platform::selfExe();
  EXPECT_TRUE(fs::path(exe).is_absolute()) << exe;
  EXPECT_EQ(fs::path(exe).filename(), "common_tests");
  EXPECT_TRUE(fs::exists(exe));
  // the kernel's own answers, seen another way
  EXPECT_EQ(fs::read_symlink("/proc/self").string(), std::to_string(platform::processId()));
  char t[] = "/tmp/tavro-host-XXXXXX";
  int fd = ::mkstemp(t);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(platform::userId(), st.st_uid);
  ::close(fd);
  ::unlink(t);
}

TEST(Host, RandomnessFillsEveryByte) {
  std::vector<unsigned char> a(1 << 20, 0), b(32, 0);
  ASSERT_TRUE(platform::randomBytes(a.data(), a.size()).ok());
  // a part left unfilled would stay zero; 64 zero bytes in a row by chance is out of reach
  EXPECT_FALSE(std::all_of(a.end() - 64, a.end(), [](unsigned char c) { return c == 0; }));
  EXPECT_FALSE(std::all_of(a.begin(), a.begin() + 64, [](unsigned char c) { return c == 0; }));
  ASSERT_TRUE(platform::randomBytes(b.data(), b.size()).ok());
  EXPECT_FALSE(std::equal(b.begin(), b.end(), a.begin()));
  EXPECT_TRUE(platform::randomBytes(nullptr, 0).ok());

  struct Case {
    size_t bytes;
  };
  for (Case c : {Case{0}, Case{1}, Case{24}, Case{300}}) {
    SCOPED_TRACE(c.bytes);
    std::string h = platform::randomHex(c.bytes);
    EXPECT_EQ(h.size(), 2 * c.bytes);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  }
  EXPECT_NE(platform::randomHex(16), platform::randomHex(16));
  // both digits of a byte cover all sixteen values (missing one in 4096 draws is out of reach)
  std::string many = platform::randomHex(4096);
  for (size_t half : {0u, 1u}) {
    std::string used;
    for (size_t i = half; i < many.size(); i += 2)
      if (used.find(many[i]) == std::string::npos) used += many[i];
    EXPECT_EQ(used.size(), 16u) << "digit " << half << " uses only " << used;
  }
}

TEST(Host, Environment) {
  const std::string name = "TAVRO_HOST_TEST_VAR";
  auto listed = [&](const std::string& entry) {
    auto env = platform::environment();
    return std::find(env.begin(), env.end(), entry) != env.end();
  };
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
  };
  for (Case c : {Case{"value holding =", "a=b c"}, Case{"empty but set", ""}, Case{"unset", nullptr}}) {
    SCOPED_TRACE(c.name);
    if (c.value)
      ::setenv(name.c_str(), c.value, 1);
    else
      ::unsetenv(name.c_str());
    EXPECT_EQ(platform::hasEnv(name), c.value != nullptr);
    EXPECT_EQ(platform::getEnv(name), c.value ? c.value : "");
    EXPECT_EQ(listed(name + "=" + (c.value ? c.value : "")), c.value != nullptr);
  }
  EXPECT_FALSE(platform::environment().empty());
}

// A desktop session starts programs with a soft limit of 1,024 descriptors under a far higher
// hard one; the launcher takes all it may have.
TEST(Host, TheOpenFileLimitIsRaisedToTheHardOne) {
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  if (was.rlim_max < 2) GTEST_SKIP() << "no room under the hard limit";
  rlimit low{std::min<rlim_t>(was.rlim_max - 1, 1024), was.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  size_t now = platform::raiseOpenFileLimit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  ::setrlimit(RLIMIT_NOFILE, &was);
  EXPECT_EQ(after.rlim_cur, was.rlim_max);
  EXPECT_EQ(now, static_cast<size_t>(was.rlim_max));
}

TEST(Host, StderrTerminalFollowsWhatFdTwoIs) {
  int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::dup2(p[1], 2);
  bool onPipe = platform::stderrIsTerminal();
  bool onTerminal = false;
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  int slave = -1;
  if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0)
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  if (slave >= 0) {
    ::dup2(slave, 2);
    onTerminal = platform::stderrIsTerminal();
  }
  ::dup2(saved, 2);
  for (int fd : {saved, p[0], p[1], slave, master})
    if (fd >= 0) ::close(fd);
  EXPECT_FALSE(onPipe);
  ASSERT_GE(slave, 0) << "no pseudo-terminal to test with";
  EXPECT_TRUE(onTerminal);
}

namespace {

// In a child process of its own: the mask and handlers it sets stay there.
[[noreturn]] void quitSignalsChild() {
  static std::atomic<int> got[3];
  static std::atomic<int> n{0};
  platform::watchQuitSignals([](int sig) { got[n++] = sig; });
  int bad = 0;
  auto blockedHere = [] {
    sigset_t cur;
    pthread_sigmask(SIG_BLOCK, nullptr, &cur);
    return sigismember(&cur, SIGINT) && sigismember(&cur, SIGTERM) && sigismember(&cur, SIGHUP);
  };
  if (!blockedHere()) bad |= 1;
  bool laterThread = false;
  std::thread([&] { laterThread = blockedHere(); }).join();
  if (!laterThread) bad |= 2;
  struct sigaction onPipe {};
  sigaction(SIGPIPE, nullptr, &onPipe);
  if (onPipe.sa_handler != SIG_IGN) bad |= 4;
  // kill, not raise: a quit request comes to the process, and raise() would aim at this thread alone
  int want[3] = {SIGHUP, SIGTERM, SIGINT};
  for (int i = 0; i < 3; ++i) {
    ::kill(::getpid(), want[i]);
    for (int w = 0; w < 500 && n.load() <= i; ++w) std::this_thread::sleep_for(10ms);
    if (n.load() != i + 1 || got[i].load() != want[i]) bad |= 8;
  }
  std::fprintf(stderr, "result %d\n", bad);
  std::fflush(stderr);
  ::_exit(bad);
}

}  // namespace

TEST(HostDeathTest, QuitSignalsBecomeCallbacks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, whatever threads this one has
  EXPECT_EXIT(quitSignalsChild(), ::testing::ExitedWithCode(0), "result 0");
}
