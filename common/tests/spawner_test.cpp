#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tavro/platform/spawner.hpp"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

bool alive(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto rp = s.rfind(')');
  return rp != std::string::npos && rp + 2 < s.size() && s[rp + 2] != 'Z';
}

bool gone(int pid) {
  for (int i = 0; i < 200; ++i) {
    ::waitpid(-1, nullptr, WNOHANG);  // orphans come to this process
    if (!alive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

TEST(Spawner, ChildGetsItsGroupEnvironmentFolderAndOutput) {
  char path[] = "/tmp/tavro-spawn-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  auto c = platform::spawnChild({"/bin/sh", {"-c", "echo \"$FOO\"; pwd; echo err >&2"}, {"FOO=bar baz"}, "/tmp", fd, ""});
  ::close(fd);
  ASSERT_TRUE(c.ok()) << c.err.message();
  int st = c.value->wait();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(slurp(path), "bar baz\n/tmp\nerr\n");
  ::unlink(path);
}

TEST(Spawner, StartFailuresAreErrors) {
  auto c = platform::spawnChild({"/nonexistent/prog", {}, {}, "", -1, ""});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.err.message(), "fork/exec /nonexistent/prog: No such file or directory");
  c = platform::spawnChild({"/bin/true", {}, {}, "/nonexistent", -1, ""});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.err.message(), "fork/exec /bin/true: No such file or directory");
  EXPECT_FALSE(platform::spawnChild({"", {}, {}, "", -1, ""}).ok());
}

TEST(Spawner, KillTreeEndsTheGroupAndWhatLeftIt) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // one helper stays in the group, one leaves it for a session of its own
  auto c = platform::spawnChild(
      {"/bin/sh", {"-c", "sleep 30 & setsid sleep 31 & exec sleep 32"}, {"PATH=/usr/bin:/bin"}, "", -1, ""});
  ASSERT_TRUE(c.ok()) << c.err.message();
  int pid = c.value->pid();
  EXPECT_EQ(::getpgid(pid), pid);
  std::vector<int> below;
  for (int i = 0; i < 200 && below.size() < 2; ++i) {
    std::this_thread::sleep_for(10ms);
    below = platform::descendants(pid);
  }
  ASSERT_EQ(below.size(), 2u);
  c.value->killTree();
  c.value->wait();
  for (int p : below) EXPECT_TRUE(gone(p)) << p;
  // after the end only what is left of the group is signalled
  c.value->killTree();
}

TEST(Spawner, SignalsAreResetInTheChild) {
  // the launcher ignores SIGPIPE and blocks its quit signals; its services must not inherit that
  signal(SIGPIPE, SIG_IGN);
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  char path[] = "/tmp/tavro-spawn-XXXXXX";
  int fd = ::mkstemp(path);
  auto c = platform::spawnChild({"/bin/sh", {"-c", "grep -E '^(SigBlk|SigIgn)' /proc/self/status"}, {"PATH=/usr/bin:/bin"}, "", fd, ""});
  ::close(fd);
  ASSERT_TRUE(c.ok());
  c.value->wait();
  EXPECT_EQ(slurp(path), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  ::unlink(path);
  pthread_sigmask(SIG_UNBLOCK, &quit, nullptr);
}

TEST(Spawner, AChildEndingByItselfTakesWhatItLeftWithIt) {
  // the worker leaves the group and outlives its parent, as a crashed server's workers would
  char path[] = "/tmp/tavro-spawn-XXXXXX";
  int fd = ::mkstemp(path);
  auto c = platform::spawnChild(
      {"/bin/sh", {"-c", "setsid sleep 33 & echo $!; sleep 0.2; exit 7"}, {"PATH=/usr/bin:/bin"}, "", fd, ""});
  ::close(fd);
  ASSERT_TRUE(c.ok()) << c.err.message();
  int st = c.value->wait();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 7) << "the wait status carries the child's exit code";
  int worker = std::atoi(slurp(path).c_str());
  ASSERT_GT(worker, 0);
  EXPECT_TRUE(gone(worker)) << worker;
  ::unlink(path);
}

// Processes ending while the tree is read are skipped: their /proc files fail with ESRCH mid-read.
TEST(Spawner, TheTreeReadsWhileProcessesComeAndGo) {
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      pid_t p = ::fork();
      if (p == 0) ::_exit(0);
      if (p > 0) ::waitpid(p, nullptr, 0);
    }
  });
  auto until = std::chrono::steady_clock::now() + 3s;
  int reads = 0;
  while (std::chrono::steady_clock::now() < until) {
    EXPECT_LT(platform::descendants(::getpid()).size(), 1000u);
    ++reads;
  }
  stop = true;
  churn.join();
  EXPECT_GT(reads, 0);
}
