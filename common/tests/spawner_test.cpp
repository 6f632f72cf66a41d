#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "tavro/platform/process.hpp"
#include "tavro/platform/spawner.hpp"
#include "tavro/testing/own_test.hpp"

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
  c.value->killTree();  // after the end: nothing more (SpawnerIds shows it)
}

// In a PID namespace of its own (pid 1 here) a process is made to take the ended service's id and
// a group of that id: a stop after the end leaves it alone.
TEST(SpawnerIds, DISABLED_Child) {
  ASSERT_EQ(::getpid(), 1) << "runs in a PID namespace of its own";
  auto c = platform::spawnChild({"/bin/true", {}, {}, "", -1, ""});
  ASSERT_TRUE(c.ok()) << c.err.message();
  int svc = c.value->pid();
  for (bool reaped : {false, true}) {
    SCOPED_TRACE(reaped ? "after wait" : "before wait");
    if (reaped) {
      c.value->wait();
    } else {
      // the service and its keeper (this process's one child) have ended, the keeper not yet reaped
      siginfo_t info{};
      ASSERT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT), 0);
    }
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      last << svc - 1;
    }
    int other = ::fork();
    if (other == 0) {
      ::setpgid(0, 0);
      ::pause();
      ::_exit(0);
    }
    ASSERT_EQ(other, svc) << "the id is another's now";
    for (int i = 0; i < 100 && ::getpgid(other) != other; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(::getpgid(other), other);
    c.value->killTree();
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(alive(other)) << "the group that now holds the id is not signalled";
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
  }
}

TEST(SpawnerIds, AStopAfterTheEndSignalsNoOne) {
  int status = tavro::testing::runOwnTest(
      {"/usr/bin/unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc"}, "SpawnerIds.DISABLED_Child");
  EXPECT_TRUE(tavro::testing::ownTestPassed(status)) << "the run in its own PID namespace failed (its output is above)";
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

namespace {

// The first line of a file once it has one, or "" after 5 s.
std::string waitForLine(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::string s = slurp(path);
    if (s.find('\n') != std::string::npos) return s;
    std::this_thread::sleep_for(10ms);
  }
  return "";
}

struct StartCase {
  const char* name;
  // starts /bin/sh -c script with $1 = out
  std::function<void(const std::string& script, const std::string& out)> start;
};

}  // namespace

// Descriptors of ours that lack close-on-exec (as a library may leave them) reach no program we start.
class SpawnPaths : public ::testing::TestWithParam<StartCase> {};

TEST_P(SpawnPaths, AChildHoldsOnlyItsThreeStreams) {
  int pair[2], pipeFds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_EQ(::pipe(pipeFds), 0);
  int file = ::open("/proc/self/status", O_RDONLY);
  ASSERT_GE(file, 0);
  char dir[] = "/tmp/tavro-fds-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string out = std::string(dir) + "/fds";
  // the shell's own table, written from a subshell: a redirection in the shell itself would keep a copy of fd 1
  GetParam().start("(ls /proc/$$/fd) > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"", out);
  std::string listed = waitForLine(out);
  EXPECT_EQ(listed, "0\n1\n2\n") << GetParam().name;
  for (int fd : {pair[0], pair[1], pipeFds[0], pipeFds[1], file}) ::close(fd);
  ::unlink(out.c_str());
  ::rmdir(dir);
}

INSTANTIATE_TEST_SUITE_P(
    EveryStart, SpawnPaths,
    ::testing::Values(
        StartCase{"service",
                  [](const std::string& script, const std::string& out) {
                    auto c = platform::spawnChild({"/bin/sh", {"-c", script, "sh", out}, {"PATH=/usr/bin:/bin"}, "", -1, ""});
                    ASSERT_TRUE(c.ok()) << c.err.message();
                    c.value->wait();
                  }},
        StartCase{"program",
                  [](const std::string& script, const std::string& out) {
                    auto r = platform::runProgram({"/bin/sh", "-c", script, "sh", out});
                    ASSERT_TRUE(r.ok()) << r.err.message();
                  }},
        StartCase{"detached",
                  [](const std::string& script, const std::string& out) {
                    EXPECT_TRUE(platform::startDetached({"/bin/sh", "-c", script, "sh", out}).ok());
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// A breakaway start below a service outlives the service's end and its stop, with what runs below
// it; every other process the service left behind still ends, also one handed the mark in the
// service's own environment.
class Breakaway : public ::testing::TestWithParam<bool> {};

TEST_P(Breakaway, OutlivesTheKeeperWhileTheRestEnds) {
  bool stop = GetParam();
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the survivor comes to us at the end
  char path[] = "/tmp/tavro-spawn-XXXXXX";
  int fd = ::mkstemp(path);
  std::string script =
      "TAVRO_BREAKAWAY=1 setsid sh -c 'sleep 31 & echo h $!; sleep 32' & echo s $!;"  // a slicer and its helper
      "setsid sleep 33 & echo w $!;"                                                // a worker left behind
      + std::string(stop ? "sleep 30" : "sleep 0.3; exit 4");
  auto c = platform::spawnChild({"/bin/sh", {"-c", script}, {"PATH=/usr/bin:/bin", "TAVRO_BREAKAWAY=1"}, "", fd, ""});
  ::close(fd);
  ASSERT_TRUE(c.ok()) << c.err.message();
  std::map<std::string, int> pids;
  for (int i = 0; i < 500 && pids.size() < 3; ++i) {
    std::this_thread::sleep_for(10ms);
    std::istringstream in(slurp(path));
    std::string tag;
    for (int p; in >> tag >> p;) pids[tag] = p;
  }
  ASSERT_EQ(pids.size(), 3u) << slurp(path);
  int slicer = pids["s"], helper = pids["h"], worker = pids["w"];
  if (stop) c.value->killTree();
  auto t0 = std::chrono::steady_clock::now();
  int st = c.value->wait();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "the keeper does not wait for a breakaway start";
  if (!stop) {
    EXPECT_EQ(platform::exitCodeOf(st), 4);
  }
  EXPECT_TRUE(gone(worker)) << "the worker outlived its service";
  EXPECT_TRUE(gone(c.value->pid()));
  EXPECT_TRUE(alive(slicer));
  EXPECT_TRUE(alive(helper));
  for (int p : {helper, slicer}) ::kill(p, SIGKILL);
  EXPECT_TRUE(gone(slicer) && gone(helper));
  ::unlink(path);
}

INSTANTIATE_TEST_SUITE_P(WhenTheService, Breakaway, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "IsStopped" : "EndsByItself"); });

// A detached start tells its process id; the process is watched and ended through it.
TEST(StartDetached, ItsPidIsWaitedForAndEnded) {
  auto pid = platform::startDetached({"sleep", "30"});
  ASSERT_TRUE(pid.ok()) << pid.err.message();
  ASSERT_GT(pid.value, 0);
  EXPECT_FALSE(platform::waitForExit(pid.value, std::chrono::milliseconds(100)));
  platform::endProcess(pid.value, std::chrono::milliseconds(2000));
  EXPECT_TRUE(platform::waitForExit(pid.value, std::chrono::milliseconds(5000)));
  EXPECT_TRUE(platform::waitForExit(-1, std::chrono::milliseconds(0)));
  EXPECT_FALSE(platform::startDetached({"/nonexistent/program"}).ok());
}

// A tool in its repeat mode: lines come as it prints them, a half-written line waits for its end,
// and the tool ends with the feed, not when it would have by itself.
TEST(OutputFeed, GivesWholeLinesAsTheyComeAndEndsTheProgramWithIt) {
  auto feed = platform::startFeed(
      {"sh", "-c", "echo \"$$\"; echo one; printf tw; sleep 0.3; echo o; echo err >&2; exec sleep 30"});
  ASSERT_TRUE(feed.ok()) << feed.err.message();
  auto& f = *feed.value;
  std::string got;
  for (int i = 0; i < 500 && got.find("err\n") == std::string::npos; ++i) {
    std::string part = f.take();
    if (!part.empty()) {
      EXPECT_EQ(part.back(), '\n') << part;
    }
    got += part;
    std::this_thread::sleep_for(10ms);
  }
  int pid = std::stoi(got);
  EXPECT_EQ(got.substr(got.find('\n') + 1), "one\ntwo\nerr\n");
  EXPECT_EQ(f.take(), "");  // nothing new: no wait, no line
  EXPECT_FALSE(f.ended());
  ASSERT_TRUE(alive(pid));
  auto t0 = std::chrono::steady_clock::now();
  feed.value.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(gone(pid));

  // a program that ends by itself: its last words, a line without its end included
  auto brief = platform::startFeed({"sh", "-c", "echo a; printf b"});
  ASSERT_TRUE(brief.ok());
  std::string all;
  for (int i = 0; i < 500 && !brief.value->ended(); ++i, std::this_thread::sleep_for(10ms)) all += brief.value->take();
  EXPECT_TRUE(brief.value->ended());
  EXPECT_EQ(all + brief.value->take(), "a\nb");

  auto missing = platform::startFeed({"tavro-no-such-tool"});
  EXPECT_FALSE(missing.ok());
  EXPECT_NE(missing.err.message().find("tavro-no-such-tool"), std::string::npos);
}
