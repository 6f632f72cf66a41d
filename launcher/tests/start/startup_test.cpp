#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "start/start.hpp"
#include "support/studio.hpp"
#include "support/testutil.hpp"
#include "tavro/fmt.hpp"
#include "tavro/http.hpp"
#include "tavro/json.hpp"
#include "tavro/testing/zip_writer.hpp"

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

// Starts a program with the test's environment and the given additions ("NAME=value"; a bare
// "NAME" only removes the variable); standard output and error go
// to errFd (/dev/null when -1); in a process group of its own
// when asked, so a whole script with its children can be ended at once.
pid_t spawnProgram(const std::string& bin, std::vector<std::string> args, std::vector<std::string> extra, int errFd,
                   bool ownGroup) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    bool drop = false;
    for (auto& x : extra) drop = drop || kv.rfind(x.substr(0, x.find('=')) + "=", 0) == 0;
    if (!drop) envs.push_back(kv);
  }
  for (auto& x : extra)
    if (x.find('=') != std::string::npos) envs.push_back(x);
  std::vector<char*> ev, av;
  for (auto& s : envs) ev.push_back(s.data());
  ev.push_back(nullptr);
  std::string b = bin;
  av.push_back(b.data());
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  pid_t pid;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd : {1, 2}) {
    if (errFd >= 0) posix_spawn_file_actions_adddup2(&fa, errFd, fd);
    else posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  if (ownGroup) {
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&at, 0);
  }
  EXPECT_EQ(posix_spawn(&pid, b.c_str(), &fa, &at, av.data(), ev.data()), 0);
  posix_spawnattr_destroy(&at);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// The launcher of the build, in Russian, for the root; its output to errFd (-1: nowhere).
pid_t spawnLauncher(const fs::path& root, std::vector<std::string> args, int errFd = -1) {
  return spawnProgram(TAVRO_BIN, std::move(args),
                      {"TAVRO_ROOT=" + root.string(), "LANG=ru_RU.UTF-8", "LANGUAGE", "LC_ALL", "LC_MESSAGES"}, errFd,
                      false);
}

// A terminal for a child's standard error: the child writes to slave, the test reads master.
struct Terminal {
  int master = -1, slave = -1;
  std::string seen;
  Terminal() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    slave = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  ~Terminal() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  // What the child wrote so far, line ends as the terminal gives them ("\r\n" become "\n").
  const std::string& text() {
    char buf[4096];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) seen.append(buf, static_cast<size_t>(n));
    for (size_t at; (at = seen.find("\r\n")) != std::string::npos;) seen.erase(at, 1);
    return seen;
  }
};

// The processes of a process group still running, as "pid state (name)" lines. An ended one that
// waits to be reaped is none (an ended leader still holds its id as the group's until then).
std::string groupMembers(pid_t group) {
  std::string out;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string stat = get(e.path() / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    // a zombie has ended: only its reaping is left, to whoever is its parent now
    if (pgrp != group || state == "Z") continue;
    out += e.path().filename().string() + " " + state + " " + stat.substr(0, close + 1) + "\n";
  }
  return out;
}

// Whether a child has ended, without reaping it.
bool ended(pid_t child) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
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

// The release zip has no top folder: unpacked in the home folder, the home would be the root,
// and folders of the home's own (a config or data folder there) would count as the installation's.
TEST(FindRoot, TheHomeFolderIsNeverTheRoot) {
  CwdGuard g;
  testutil::TempDir home, elsewhere;
  testutil::ScopedEnv vars;
  testutil::put(home / "config/settings.example.env", "");
  testutil::put(home / "Tavro-Studio/config/settings.example.env", "");
  fs::create_directory_symlink(home.path, elsewhere / "home-link");
  fs::current_path(elsewhere.path);
  vars.set("HOME", home.path.string());
  for (const fs::path& root : {home.path, elsewhere / "home-link", home / "Tavro-Studio/.."}) {
    vars.set("TAVRO_ROOT", root.string());
    auto r = findRoot();
    ASSERT_FALSE(r.ok()) << root;
    std::string shown = root.lexically_normal().string();
    while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
    EXPECT_EQ(r.err.message(), "Tavro Studio не работает прямо в этой папке: " + shown +
                                   " — домашняя папка. Распакуйте выпуск в отдельную папку (например, Tavro-Studio в "
                                   "домашней) и запустите его оттуда");
  }
  // a folder of its own inside the home is the root
  vars.set("TAVRO_ROOT", (home / "Tavro-Studio").string());
  EXPECT_EQ(findRoot().value, (home / "Tavro-Studio").string());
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

// On a terminal the user sees what the log holds and the boxes whole, the sign-in address
// once (never in the log), and a second start says where the studio already runs.
TEST(Launcher, OnATerminalBoxesTheSignInAddressAndASecondStartAreShown) {
  testutil::TempDir root;
  testutil::layRoot(root.path);
  int port = fakes::freePorts(1);
  testutil::put(root / "config/settings.env", "PANEL_PORT=" + std::to_string(port) + "\n");
  fs::path log = root / "data/logs/launcher.log";
  Terminal term;
  ASSERT_GE(term.slave, 0) << "no terminal to be had";
  pid_t first = spawnLauncher(root.path, {"--tray"}, term.slave);
  Child guard{first};
  std::string signIn = "Панель на этом компьютере, со входом администратора: http://127.0.0.1:" + std::to_string(port) +
                       "/_tavro/local?";
  ASSERT_TRUE(waitFor([&] { return term.text().find(signIn) != std::string::npos; }, 30s)) << term.text();
  // nothing installed and no card: the start fails, and its box is shown whole
  ASSERT_TRUE(waitFor([&] { return term.text().find("\n\nПодробности: data/logs\n") != std::string::npos; }, 30s))
      << term.text();
  std::string shown = term.text();
  EXPECT_NE(shown.find("\nTavro Studio\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("box: "), std::string::npos) << "the box's log line is for the file: " << shown;
  ASSERT_TRUE(waitFor([&] { return get(log).find("box: Tavro Studio: ") != std::string::npos; }, 10s)) << get(log);
  EXPECT_NE(shown.find("ERROR: "), std::string::npos) << "the log is copied to the terminal";
  EXPECT_EQ(countOf(shown, "/_tavro/local?"), 1u) << shown;
  EXPECT_EQ(get(log).find("/_tavro/local"), std::string::npos) << "the sign-in address never goes into a log";

  Terminal second;
  pid_t again = spawnLauncher(root.path, {"--tray"}, second.slave);
  EXPECT_EQ(waitExit(again), 0);
  EXPECT_TRUE(waitFor([&] {
    return second.text().find("Tavro Studio уже запущена в папке " + root.path.string() +
                              " — её попросили открыть окно.") != std::string::npos;
  }, 5s)) << second.text();
  EXPECT_EQ(second.text().find("/_tavro/local"), std::string::npos);
  kill(first, SIGTERM);
  EXPECT_EQ(waitExit(first), 0);
}

// scripts/demo-fakes reaches "running" with nothing beyond loopback (any other address goes to
// a proxy that is not there) and no game on its card; its root and ports are the test's.
// The updater as the launcher starts it, with no display and no terminal: a failed update's box
// goes to update.log (whose folder it makes when it is missing) and the previous program starts.
TEST(Launcher, AFailedUpdateWithoutADisplayLogsItsBoxAndStartsThePreviousProgram) {
  testutil::TempDir root;
  testutil::put(root / "Tavro-Studio", "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/started\"\n");
  fs::permissions(root / "Tavro-Studio", fs::perms(0755));
  fs::path zip = root / "release.zip";
  ASSERT_TRUE(tavro::testing::writeZip(zip, {{"VERSION", "99.0.0\n"}}));
  pid_t p = spawnProgram(TAVRO_BIN, {"--apply-update", zip.string(), "--root", root.path.string()},
                         {"LANG=C.UTF-8", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "DISPLAY", "WAYLAND_DISPLAY"}, -1, false);
  Child guard{p};
  EXPECT_EQ(waitExit(p), 0);
  std::string log = get(root / "data/logs/update.log");
  EXPECT_NE(log.find(" FAILED: the update archive holds no Tavro-Studio program\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" box: Tavro Studio: update not installed: the update archive holds no Tavro-Studio program |  | "
                     "The program will start in the previous version. Details: data/logs/update.log\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(waitFor([&] { return fs::exists(root / "started"); }, 10s));
}

TEST(Demo, ReachesRunningOfflineWithNoGameOnTheCard) {
  testutil::TempDir root;
  int base = fakes::freePorts(5);
  testutil::put(root / "config/settings.env",
                format("PANEL_PORT=%d\nOLLAMA_PORT=%d\nCOMFYUI_PORT=%d\nOPENWEBUI_PORT=%d\n", base, base + 1, base + 2,
                       base + 3));
  int out = ::open((root / "demo.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  std::string dead = "http://127.0.0.1:" + std::to_string(base + 4);  // claimed, so no proxy listens there
  pid_t group = spawnProgram("/bin/bash", {std::string(TAVRO_SOURCE_DIR) + "/scripts/demo-fakes", "--tray"},
                             {"TAVRO_ROOT=" + root.path.string(), "TAVRO_PROGRAM=" + std::string(TAVRO_BIN),
                              "LANG=en_US.UTF-8", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "https_proxy=" + dead, "HTTPS_PROXY=" + dead,
                              "http_proxy=" + dead, "HTTP_PROXY=" + dead, "ALL_PROXY=" + dead,
                              "no_proxy=127.0.0.1,localhost", "NO_PROXY=127.0.0.1,localhost",
                              "FAKE_GPU_LOG=" + (root / "card.log").string()},
                             out, true);
  ::close(out);
  // the script is reaped only here, last, so its id names no other group meanwhile
  struct Group {
    pid_t id;
    ~Group() {
      if (!groupMembers(id).empty()) ::kill(-id, SIGKILL);
      ::waitpid(id, nullptr, 0);
    }
  } guard{group};
  fs::path log = root / "data/logs/launcher.log";
  auto reached = [&] { return get(log).find(" running\n") != std::string::npos; };
  auto failed = [&] { return get(log).find("ERROR: ") != std::string::npos; };
  ASSERT_TRUE(waitFor([&] { return reached() || failed() || ended(group); }, 180s));
  ASSERT_TRUE(reached()) << get(log) << "\n--- demo.out:\n" << get(root / "demo.out");
  EXPECT_NE(get(root / "demo.out").find("panel: http://127.0.0.1:" + std::to_string(base) + " "), std::string::npos)
      << get(root / "demo.out");
  // a game is taken for one after three passes of the watch: let it look that often (its process
  // monitor stays running, one pass every 2 s)
  EXPECT_TRUE(waitFor([&] { return countOf(get(root / "card.log"), "nvidia-smi pmon") >= 1; }, 30s))
      << get(root / "card.log");
  std::this_thread::sleep_for(9s);
  std::string text = get(log);
  EXPECT_EQ(text.find("gpu pause: "), std::string::npos) << text;
  // the catalogs' files came from the stand-in hub
  EXPECT_NE(get(root / "data/comfyui/models/diffusion_models/z_image_turbo_bf16.safetensors").find("stand-in for /huggingface.co/"),
            std::string::npos);
  HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(base) + "/_tavro/api/state";
  auto a = curlClient().send(r);
  ASSERT_TRUE(a.ok()) << a.err.message();
  auto doc = parseJSON(a.value.body);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc.value["phase"], "running");
  EXPECT_FALSE(doc.value.contains("pause")) << a.value.body;
  EXPECT_TRUE(doc.value["hardware_ok"]);

  ::kill(-group, SIGTERM);
  EXPECT_TRUE(waitFor([&] { return get(log).find(" exit\n") != std::string::npos; }, 30s)) << get(log);
  EXPECT_TRUE(waitFor([&] { return groupMembers(group).empty(); }, 30s))
      << "the demo left processes behind:\n" << groupMembers(group) << get(log);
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
