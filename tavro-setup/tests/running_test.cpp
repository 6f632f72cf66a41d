#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "support.hpp"
#include "tavro/platform/processes.hpp"

using namespace tavro::setup;
using namespace setup_test;

namespace {

// A copy of sleep started under the given name; reaped by the destructor.
struct Sleeper {
  pid_t pid = -1;
  explicit Sleeper(const fs::path& program) {
    fs::create_directories(program.parent_path());
    if (!fs::exists(program)) fs::copy_file("/bin/sleep", program);
    pid = ::fork();
    if (pid == 0) {
      ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // the new program is in place once /proc shows it
    for (int i = 0; i < 500 && tavro::platform::processExe(pid) != program.string(); ++i) ::usleep(2000);
  }
  // Whether it ended (then it is reaped).
  bool ended() {
    int st;
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid, &st, WNOHANG) == pid) return pid = -1, true;
      ::usleep(2000);
    }
    return false;
  }
  ~Sleeper() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace

TEST(Running, CopiesBelowTheFolderAreFoundAndEndedLauncherFirst) {
  Machine m;
  fs::path d = m.dir();
  Sleeper launcher(d / "Tavro-Studio");
  Sleeper service(d / "runtime/ollama/ollama");
  Sleeper elsewhere(m.tmp / "inst-other/Tavro-Studio");  // a folder whose name only begins the same
  auto found = runningIn(m.env, d);
  std::sort(found.begin(), found.end());
  std::vector<int> want = {launcher.pid, service.pid};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(found, want);
  m.env.selfPid = service.pid;  // the installer never counts itself
  EXPECT_EQ(runningIn(m.env, d), std::vector<int>{launcher.pid});
  m.env.selfPid = 999999;

  stopRunning(m.env, d);
  EXPECT_TRUE(launcher.ended());
  EXPECT_TRUE(service.ended());
  EXPECT_FALSE(elsewhere.ended());
  EXPECT_EQ(m.sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(1)}));
  // with nothing running both pauses still come
  m.sleeps.clear();
  stopRunning(m.env, d);
  EXPECT_EQ(m.sleeps.size(), 2u);
}

TEST(Running, AProgramReplacedOnDiskStillCountsAsRunningFromTheFolder) {
  Machine m;
  fs::path d = m.dir();
  Sleeper launcher(d / "Tavro-Studio");
  fs::remove(d / "Tavro-Studio");  // /proc now says "... (deleted)"
  EXPECT_EQ(runningIn(m.env, d), std::vector<int>{launcher.pid});
  stopRunning(m.env, d);
  EXPECT_TRUE(launcher.ended());
}

TEST(Install, PutsTheProgramIconsInTheUsersIconTheme) {
  Machine m;
  std::string icons = makeZip({{"tavro-studio-16.png", "png16"}, {"tavro-studio-256.png", "png256"},
                               {"tavro-studio-x.png", "no"}, {"../tavro-studio-32.png", "no"}});
  m.env.icons = icons;
  ASSERT_FALSE(install(m.env, m.dir(), false, noProgress));
  fs::path theme = m.env.dataHome / "icons/hicolor";
  EXPECT_EQ(text(theme / "16x16/apps/tavro-studio.png"), "png16");
  EXPECT_EQ(text(theme / "256x256/apps/tavro-studio.png"), "png256");
  EXPECT_FALSE(present(theme / "32x32"));
}

// Every text the installer passes through T has its English form, so no Russian shows on an
// English desktop; adjacent literals count as one text.
TEST(Texts, EveryInstallerTextHasItsEnglishForm) {
  useEnglish();
  std::regex call(R"re(T\(((?:\s*"(?:[^"\\]|\\.)*")+)\s*\))re");
  std::regex piece(R"re("((?:[^"\\]|\\.)*)")re");
  int checked = 0;
  for (auto& f : fs::directory_iterator(fs::path(TAVRO_SOURCE_DIR) / "tavro-setup/src")) {
    std::string src = text(f.path());
    for (std::sregex_iterator it(src.begin(), src.end(), call), end; it != end; ++it) {
      std::string lit = (*it)[1], ru;
      for (std::sregex_iterator p(lit.begin(), lit.end(), piece), pe; p != pe; ++p) {
        std::string s = (*p)[1];
        for (size_t i = 0; i < s.size(); ++i) {
          if (s[i] == '\\' && i + 1 < s.size()) {
            char c = s[++i];
            ru += c == 'n' ? '\n' : c == 't' ? '\t' : c;
          } else {
            ru += s[i];
          }
        }
      }
      ++checked;
      EXPECT_NE(tavro::T(ru), ru) << f.path().filename() << ": " << ru;
    }
  }
  EXPECT_GT(checked, 40);
}
