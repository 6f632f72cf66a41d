#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "start/start.hpp"
#include "support/testutil.hpp"

extern char** environ;

using namespace tavro;
using namespace std::chrono_literals;
using testutil::get;
using testutil::waitFor;

namespace {

struct CwdGuard {
  fs::path old = fs::current_path();
  ~CwdGuard() { fs::current_path(old); }
};

pid_t spawnLauncher(const fs::path& root, std::vector<std::string> args) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e)
  {
    std::string kv(*e);
    bool drop = false;
    for (const char* k : {"TAVRO_ROOT=", "LANGUAGE=", "LC_ALL=", "LC_MESSAGES=", "LANG="}) drop = drop || kv.rfind(k, 0) == 0;
    if (!drop) envs.push_back(kv);
  }
  envs.push_back("TAVRO_ROOT=" + root.string());
  envs.push_back("LANG=ru_RU.UTF-8");
  std::vector<char*> ev, av;
  for (auto& s : envs) ev.push_back(s.data());
  ev.push_back(nullptr);
  std::string bin = TAVRO_BIN;
  av.push_back(bin.data());
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  pid_t pid;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  EXPECT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, av.data(), ev.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int waitExit(pid_t pid, std::chrono::milliseconds limit = 10s) {
  int st = 0;
  if (!waitFor([&] { return waitpid(pid, &st, WNOHANG) == pid; }, limit)) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -2;
}

// Kills the launcher when a test ends early, so no process outlives it.
struct Child {
  pid_t pid;
  ~Child() {
    if (pid > 0 && kill(pid, 0) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace

TEST(FindRoot, CandidatesInOrder) {
  CwdGuard g;
  testutil::TempDir env, cwd;
  testutil::ScopedEnv vars;
  testutil::put(cwd / "config/settings.example.env", "");
  fs::create_directories(cwd / "sub");
  // TAVRO_ROOT without config/settings.example.env is skipped
  vars.set("TAVRO_ROOT", env.path.string());
  fs::current_path(cwd.path);
  auto r = findRoot();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(fs::path(r.value), cwd.path);
  // the working folder's parent comes last
  fs::current_path(cwd / "sub");
  r = findRoot();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(fs::path(r.value), cwd.path);
  // TAVRO_ROOT comes first when it qualifies
  testutil::put(env / "config/settings.example.env", "");
  EXPECT_EQ(fs::path(findRoot().value), env.path);
  // nothing qualifies
  ::unsetenv("TAVRO_ROOT");  // the scope puts it back as it was
  testutil::TempDir empty;
  fs::create_directories(empty / "a/b");
  fs::current_path(empty / "a/b");
  r = findRoot();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err.message().find("не найдена папка config"), std::string::npos);
}

TEST(Launcher, StartsHandsOverAndQuitsCleanly) {
  testutil::TempDir root;
  testutil::layRoot(root.path);
  fs::path log = root / "data/logs/launcher.log";
  pid_t first = spawnLauncher(root.path, {"--tray"});
  Child guard{first};
  std::string version = get(fs::path(TAVRO_SOURCE_DIR) / "VERSION");
  version.erase(version.find_last_not_of(" \r\n") + 1);
  ASSERT_TRUE(waitFor([&] { return get(log).find("version " + version) != std::string::npos; }, 30s)) << get(log);
  std::string text = get(log);
  EXPECT_NE(text.find("start, root=" + root.path.string()), std::string::npos);
  // first start: settings.env made from the example and the welcome flag set
  ASSERT_TRUE(waitFor([&] { return get(root / "config/settings.env").find("WELCOME=pending") != std::string::npos; }, 30s));
  EXPECT_TRUE(fs::exists(root / "data/logs/crash.log"));
  // START_ON_LAUNCH is on: the start runs, and with nothing installed it ends in an error, shown in a box
  ASSERT_TRUE(waitFor([&] { return get(log).find("ERROR: ") != std::string::npos; }, 30s))
      << get(log) << "\ncrash.log:\n" << get(root / "data/logs/crash.log") << "alive: " << (kill(first, 0) == 0);
  ASSERT_TRUE(waitFor([&] { return get(log).find("box: ") != std::string::npos; }, 30s)) << get(log);
  EXPECT_EQ(get(log).find("window: "), std::string::npos);  // --tray: no window at start

  // a second start of the same installation hands over and exits with 0
  pid_t second = spawnLauncher(root.path / ".", {"-x", "y", "-tray"});
  EXPECT_EQ(waitExit(second), 0);
  ASSERT_TRUE(waitFor([&] { return get(log).find("window: http://127.0.0.1:8081/") != std::string::npos; }, 30s)) << get(log);
  size_t starts = 0;
  for (size_t pos = 0; (pos = get(log).find("start, root=", pos)) != std::string::npos; ++pos) ++starts;
  EXPECT_EQ(starts, 1u);

  kill(first, SIGTERM);
  EXPECT_EQ(waitExit(first), 0);
  text = get(log);
  EXPECT_NE(text.find(" exit\n"), std::string::npos);
  // every line carries the date and time
  std::string firstLine = text.substr(0, text.find('\n'));
  EXPECT_TRUE(firstLine.size() > 20 && firstLine[4] == '/' && firstLine[7] == '/' && firstLine[13] == ':') << firstLine;
}

TEST(Launcher, ApplyUpdateAloneStartsNormallyAndNoRootIsFatal) {
  testutil::TempDir root;
  testutil::layRoot(root.path);
  pid_t p = spawnLauncher(root.path, {"--apply-update"});  // the updater needs more arguments
  Child guard{p};
  fs::path log = root / "data/logs/launcher.log";
  EXPECT_TRUE(waitFor([&] { return get(log).find("start, root=") != std::string::npos; }, 30s));
  kill(p, SIGTERM);
  EXPECT_EQ(waitExit(p), 0);
  testutil::TempDir bare;
  CwdGuard g;
  fs::current_path(bare.path);
  pid_t q = spawnLauncher(bare.path, {"--tray"});
  EXPECT_EQ(waitExit(q), 1);
}
