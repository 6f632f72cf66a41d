#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include <unistd.h>

#include "tavro/files.hpp"
#include "tavro/platform/autostart.hpp"
#include "tavro/platform/instance.hpp"
#include "tavro/platform/process.hpp"
#include "tavro/testing/scoped_env.hpp"

using namespace tavro;
using namespace std::chrono_literals;

TEST(Process, RunsWithoutShellAndTimesOut) {
  auto r = platform::runProgram({"echo", "a; rm -rf /", "$HOME"});
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.output, "a; rm -rf / $HOME\n");
  EXPECT_EQ(r.value.exitCode, 0);
  auto fail = platform::runProgram({"sh", "-c", "exit 3"});
  EXPECT_EQ(fail.value.exitCode, 3);
  auto missing = platform::runProgram({"/nonexistent/prog"});
  EXPECT_FALSE(missing.ok());
  platform::RunOptions o;
  o.timeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto slow = platform::runProgram({"sleep", "10"}, o);
  EXPECT_FALSE(slow.ok());
  EXPECT_TRUE(slow.value.timedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// A tool stuck in the kernel (here: frozen by the freezer cgroup, as a tool on a wedged driver
// is) cannot die when killed: the caller still gets its time-out at once, not when the tool lets go,
// and until it has ended the program is not started again (each pass of a sampler would add one).
TEST(Process, ATimeOutReturnsWhileTheKilledToolCannotDie) {
  fs::path root = "/sys/fs/cgroup/freezer";
  fs::path cg = root / ("tavro-frozen-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  std::error_code ec;
  if (!fs::create_directory(cg, ec)) GTEST_SKIP() << "no freezer cgroup to freeze a tool in";
  auto state = [&] { return readFile(cg / "freezer.state").value; };
  auto thaw = [&] { std::ofstream(cg / "freezer.state") << "THAWED"; };
  // should the wait not be bounded, the tool is let go after a while so the test ends and fails
  std::atomic<bool> done{false};
  std::thread safety([&] {
    for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(50ms);
    if (!done) thaw();
  });
  platform::RunOptions o;
  o.timeout = 4000ms;  // time for the tool to freeze itself first, even on a loaded machine
  std::string script = "echo $$ > '" + (cg / "cgroup.procs").string() + "' && echo FROZEN > '" +
                       (cg / "freezer.state").string() + "'; sleep 60";
  auto t0 = std::chrono::steady_clock::now();
  auto r = platform::runProgram({"sh", "-c", script}, o);
  auto took = std::chrono::steady_clock::now() - t0;
  std::string during = state();
  auto t1 = std::chrono::steady_clock::now();
  fs::path ran = cg.parent_path() / (cg.filename().string() + "-ran");
  auto again = platform::runProgram({"sh", "-c", "touch '" + ran.string() + "'"}, o);
  auto againTook = std::chrono::steady_clock::now() - t1;
  bool againRan = fs::exists(ran);
  fs::remove(ran, ec);
  done = true;
  safety.join();
  thaw();
  // the killed tool ends once thawed; its group is then empty and goes
  for (int i = 0; i < 200 && fs::exists(cg) && ::rmdir(cg.c_str()) != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(again.err.is(platform::errStuck())) << again.err.message();
  EXPECT_TRUE(again.value.timedOut);
  EXPECT_FALSE(againRan) << "a second copy was started beside the stuck one";
  EXPECT_LT(againTook, 1s);
  // once the stuck run has ended the program starts again
  bool runs = false;
  for (int i = 0; i < 200 && !runs; ++i) {
    runs = platform::runProgram({"sh", "-c", "exit 0"}).ok();
    if (!runs) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(runs);
  EXPECT_NE(during.find("FROZEN"), std::string::npos) << "the tool was not frozen: " << during;
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.value.timedOut);
  EXPECT_NE(r.err.message().find("time-out"), std::string::npos) << r.err.message();
  EXPECT_LT(took, 25s);  // well before the safety thaw: the frozen state read above is the proof
}

// Standard error kept apart: both streams are drained to their end, each within its own cap.
TEST(Process, KeepsStandardErrorApartWithinItsCap) {
  platform::RunOptions o;
  o.keepStderr = true;
  o.maxOutput = 1000;
  o.maxErrors = 100;
  // far more than a pipe holds on each stream, the error stream first
  auto r = platform::runProgram({"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' e >&2; "
                                             "head -c 300000 /dev/zero | tr '\\0' o; echo done >&2"},
                                o);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.exitCode, 0);
  EXPECT_EQ(r.value.output, std::string(1000, 'o'));
  EXPECT_EQ(r.value.errors, std::string(100, 'e'));
  auto dropped = platform::runProgram({"sh", "-c", "echo out; echo err >&2"});
  EXPECT_EQ(dropped.value.output, "out\n");
  EXPECT_EQ(dropped.value.errors, "");
}

TEST(InstanceLock, SecondAcquireIsSecondaryAndOpenReachesFirst) {
  char t[] = "/tmp/tavro-inst-XXXXXX";
  fs::path root = mkdtemp(t);
  platform::InstanceLock::Outcome o1, o2, o3;
  auto first = platform::InstanceLock::acquire(root, o1);
  ASSERT_EQ(o1, platform::InstanceLock::Outcome::Primary);
  std::atomic<int> opened{0};
  first->serve([&] { opened++; });
  auto second = platform::InstanceLock::acquire(root / "." , o2);  // same folder, other spelling
  EXPECT_EQ(o2, platform::InstanceLock::Outcome::Secondary);
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(platform::InstanceLock::sendOpen(root));
  for (int i = 0; i < 100 && opened == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(opened, 1);
  // another root runs side by side
  fs::path other = root / "other";
  fs::create_directory(other);
  auto third = platform::InstanceLock::acquire(other, o3);
  EXPECT_EQ(o3, platform::InstanceLock::Outcome::Primary);
  first.reset();
  EXPECT_FALSE(platform::InstanceLock::sendOpen(root));
  fs::remove_all(root);
}

// The updater's question: answered only once the launcher serves, and it opens no window.
TEST(InstanceLock, APingIsAnsweredWithoutOpeningAnything) {
  char t[] = "/tmp/tavro-inst-XXXXXX";
  fs::path root = mkdtemp(t);
  EXPECT_FALSE(platform::InstanceLock::ping(root, 500ms)) << "nothing runs";
  platform::InstanceLock::Outcome o;
  auto lock = platform::InstanceLock::acquire(root, o);
  ASSERT_EQ(o, platform::InstanceLock::Outcome::Primary);
  EXPECT_FALSE(platform::InstanceLock::ping(root, 300ms)) << "held but not serving yet";
  std::atomic<int> opened{0};
  lock->serve([&] { opened++; });
  EXPECT_TRUE(platform::InstanceLock::ping(root, 2000ms));
  EXPECT_TRUE(platform::InstanceLock::ping(root, 2000ms));
  EXPECT_EQ(opened, 0);
  lock.reset();
  EXPECT_FALSE(platform::InstanceLock::ping(root, 500ms));
  fs::remove_all(root);
}

// The lock lives in the installation, so every start finds it whatever its session: one from
// the desktop, one from cron or a service (no XDG_RUNTIME_DIR), one after logind removed the
// session's folder, one of another session. The updater's question reaches it the same way.
TEST(InstanceLock, OneLauncherPerInstallationWhateverTheSession) {
  char t[] = "/tmp/tavro-inst-XXXXXX";
  fs::path root = mkdtemp(t);
  fs::path desktop = root / "run-user", other = root / "run-other";
  fs::create_directories(desktop);
  fs::create_directories(other);
  tavro::testing::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", desktop.string());
  platform::InstanceLock::Outcome o;
  fs::path inst = root / "studio";
  fs::create_directories(inst);
  auto first = platform::InstanceLock::acquire(inst, o);
  ASSERT_EQ(o, platform::InstanceLock::Outcome::Primary);
  std::atomic<int> opened{0};
  first->serve([&] { opened++; });
  struct Case {
    const char* what;
    std::function<void()> session;
  } cases[] = {
      {"the same session", [&] { env.set("XDG_RUNTIME_DIR", desktop.string()); }},
      {"no XDG_RUNTIME_DIR (cron, a service, sudo -u)", [&] { env.unset("XDG_RUNTIME_DIR"); }},
      {"another session's folder", [&] { env.set("XDG_RUNTIME_DIR", other.string()); }},
      {"the session's folder removed", [&] { env.set("XDG_RUNTIME_DIR", (root / "gone").string()); }},
  };
  for (auto& c : cases) {
    c.session();
    platform::InstanceLock::Outcome again;
    EXPECT_EQ(platform::InstanceLock::acquire(inst, again), nullptr) << c.what;
    EXPECT_EQ(again, platform::InstanceLock::Outcome::Secondary) << c.what;
    EXPECT_TRUE(platform::InstanceLock::ping(inst, 2000ms)) << c.what << ": the updater finds the launcher";
  }
  EXPECT_TRUE(platform::InstanceLock::sendOpen(inst));
  for (int i = 0; i < 100 && opened == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(opened, 1);
  first.reset();
  auto next = platform::InstanceLock::acquire(inst, o);
  EXPECT_EQ(o, platform::InstanceLock::Outcome::Primary) << "the lock ends with its launcher";
  fs::remove_all(root);
}

TEST(Autostart, WritesAndRemovesDesktopEntry) {
  char t[] = "/tmp/tavro-xdg-XXXXXX";
  fs::path cfg = mkdtemp(t);
  setenv("XDG_CONFIG_HOME", cfg.c_str(), 1);
  ASSERT_TRUE(platform::setAutostart("Tavro Studio", "/opt/my dir/Tavro-Studio", "--tray", true).ok());
  EXPECT_EQ(platform::autostartPath("Tavro Studio"), cfg / "autostart" / "tavro-studio.desktop");
  EXPECT_EQ(platform::autostartCommand("Tavro Studio"), "\"/opt/my dir/Tavro-Studio\" --tray");
  ASSERT_TRUE(platform::setAutostart("Tavro Studio", "/opt/100%/a\"b\\c", "", true).ok());
  EXPECT_EQ(platform::autostartCommand("Tavro Studio"), "\"/opt/100%%/a\\\\\"b\\\\\\\\c\"");
  ASSERT_TRUE(platform::setAutostart("Tavro Studio", "", "", false).ok());
  EXPECT_FALSE(pathExists(platform::autostartPath("Tavro Studio")));
  EXPECT_TRUE(platform::setAutostart("Tavro Studio", "", "", false).ok());  // already gone
  unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(cfg);
}
