#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "core/app.hpp"
#include "core/config.hpp"
#include "start/start.hpp"
#include "support/testutil.hpp"

using namespace tavro;
using testutil::get;
using testutil::put;

TEST(EnvFile, LineRules) {
  auto r = parseEnv(
      "\xEF\xBB\xBF"
      "FIRST=1\n"
      "   SPACED  =  some value  \t\r\n"
      "EMPTY=\n"
      "1BAD=x\n"
      "# COMMENTED=x\n"
      "NOEQUALS\n"
      "QUOTED=\"a b\" # not a comment\n"
      "DUP=1\nDUP=2\n");
  ASSERT_TRUE(r.ok());
  EnvMap want = {{"FIRST", "1"}, {"SPACED", "some value"}, {"EMPTY", ""}, {"QUOTED", "\"a b\" # not a comment"},
                 {"DUP", "2"}};
  EXPECT_EQ(r.value, want);
}

TEST(EnvFile, OverlongLineFailsWithWhatWasRead) {
  std::string text = "A=1\nB=" + std::string(70000, 'x') + "\nC=3\n";
  auto r = parseEnv(text);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.value.size(), 1u);
  // a line of exactly 64 KiB with its line end still reads
  EXPECT_TRUE(parseEnv("B=" + std::string(65536 - 3, 'x') + "\n").ok());
}

TEST(Config, BoolAndOnUnlessFalse) {
  Config c({{"A", "TRUE"}, {"B", "1"}, {"C", "Yes"}, {"D", "on"}, {"E", "y"}, {"F", ""}, {"P", " FALSE "}, {"Q", "off"}});
  for (auto k : {"A", "B", "C"}) EXPECT_TRUE(c.Bool(k)) << k;
  for (auto k : {"D", "E", "F", "MISSING"}) EXPECT_FALSE(c.Bool(k)) << k;
  EXPECT_FALSE(c.OnUnlessFalse("P"));
  EXPECT_TRUE(c.OnUnlessFalse("Q"));
  EXPECT_TRUE(c.OnUnlessFalse("MISSING"));
}

TEST(Config, LayersAndFirstStartCopy) {
  testutil::TempDir d;
  Paths p = newPaths(d.path);
  put(p.SettingsExample, "A=example\nB=example\nC=example\n");
  put(p.Versions, "C=versions\n");
  auto c = loadConfig(p);
  ASSERT_TRUE(c.ok()) << c.err.message();
  EXPECT_EQ(get(p.Settings), "A=example\nB=example\nC=example\n");  // copied byte for byte
  put(p.Settings, "B=user\nC=user\n");
  c = loadConfig(p);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.value->Get("A"), "example");
  EXPECT_EQ(c.value->Get("B"), "user");
  EXPECT_EQ(c.value->Get("C"), "versions");  // versions.env wins
}

TEST(Config, MissingFilesAreErrors) {
  testutil::TempDir d;
  Paths p = newPaths(d.path);
  auto c = loadConfig(p);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.err.message().rfind("нет " + p.SettingsExample.string() + ": ", 0), 0u) << c.err.message();
  put(p.SettingsExample, "A=1\n");
  c = loadConfig(p);  // versions.env missing
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.err.message().find(p.Versions.string()), std::string::npos);
}

TEST(WriteSettings, KeepsCommentsUsesCRLFAndAppendsSorted) {
  testutil::TempDir d;
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file
    EnvMap updates;
    const char* after;
  } cases[] = {
      {"replace and append", "A=1\n# B=2\n", {{"A", "9"}, {"B", "8"}}, "A=9\r\n# B=2\r\n\r\nB=8\r\n"},
      {"missing file", nullptr, {{"X", "1"}}, "\r\nX=1\r\n"},
      {"lf to crlf keeps rest", "# top\n\nK=v\n", {}, "# top\r\n\r\nK=v\r\n"},
      {"duplicates both replaced", "A=1\n  A  =  2\n", {{"A", "3"}}, "A=3\r\nA=3\r\n"},
      {"new keys in byte order", "", {{"B_2", "1"}, {"Z", "3"}, {"A_1", "2"}}, "\r\nA_1=2\r\nB_2=1\r\nZ=3\r\n"},
      {"no final line end", "A=1", {{"Z", "2"}}, "A=1\r\nZ=2\r\n"},
      {"bom dropped", "\xEF\xBB\xBF" "A=1\r\n", {{"A", "2"}}, "A=2\r\n"},
  };
  for (auto& c : cases) {
    fs::path f = d / (std::string(c.name) + ".env");
    if (c.before) put(f, c.before);
    Error e = writeSettings(f, c.updates);
    ASSERT_TRUE(e.ok()) << c.name << ": " << e.message();
    EXPECT_EQ(get(f), c.after) << c.name;
  }
}

TEST(WriteSettings, RefusesLineBreaksAndLeavesFileWhole) {
  testutil::TempDir d;
  fs::path f = d / "settings.env";
  put(f, "A=1\n");
  EXPECT_TRUE(writeSettings(f, {{"A", "x\nEVIL=1"}}).is(errBadSetting()));
  EXPECT_TRUE(writeSettings(f, {{"A", "x\rEVIL=1"}}).is(errBadSetting()));
  EXPECT_TRUE(writeSettings(f, {{"A", std::string("a\0b", 3)}}).is(errBadSetting()));
  EXPECT_TRUE(writeSettings(f, {{"A=B", "1"}}).is(errBadSetting()));
  EXPECT_TRUE(writeSettings(f, {{"lower", "1"}}).is(errBadSetting()));
  EXPECT_EQ(get(f), "A=1\n");
  ASSERT_TRUE(writeSettings(f, {{"B", "2"}}).ok());
  EXPECT_EQ(get(f), "A=1\r\n\r\nB=2\r\n");
  EXPECT_TRUE(writeSettings(f, {{"1ABC", "1"}}).is(errBadSetting()));  // the reader would never see it
}

TEST(WriteSettings, CrashBeforeRenameLeavesOldFileWhole) {
  testutil::TempDir d;
  fs::path f = d / "settings.env";
  put(f, "# mine\nA=1\n");
  pid_t pid = fork();
  if (pid == 0) {
    setBeforeRenameHook([](const fs::path&) { _exit(9); });  // dies with the new text complete, not renamed
    writeSettings(f, {{"A", "2"}, {"B", "3"}});
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 9);
  EXPECT_EQ(get(f), "# mine\nA=1\n");
  // the next writer is not disturbed by the dead one's temporary file
  ASSERT_TRUE(writeSettings(f, {{"C", "3"}}).ok());
  EXPECT_EQ(get(f), "# mine\r\nA=1\r\n\r\nC=3\r\n");
}

TEST(WriteSettings, FailedRenameKeepsTemporaryAndTarget) {
  testutil::TempDir d;
  fs::path target = d / "dir";
  fs::create_directories(target / "inside");  // a non-empty folder cannot be replaced by a file
  Error e = writeViaTemp(target, d / "dir.tmp", "A=1\r\n", 0600);
  EXPECT_FALSE(e.ok());
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(get(d / "dir.tmp"), "A=1\r\n");
}

TEST(WriteSettings, ConcurrentWritersLoseNothing) {
  testutil::TempDir d;
  fs::path f = d / "settings.env";
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      for (int k = 0; k < 10; ++k) writeSettings(f, {{"K" + std::to_string(i) + "_" + std::to_string(k), "v"}});
    });
  for (auto& t : ts) t.join();
  auto r = readEnvFile(f);
  EXPECT_EQ(r.value.size(), 80u);
}

TEST(SaveSetting, ConcurrentSavesKeepEveryChangeInMemoryAndOnDisk) {
  testutil::TempDir d;
  App app(newPaths(d.path));
  put(app.p.Settings, "");
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      for (int k = 0; k < 10; ++k) ASSERT_TRUE(saveSetting(app, "S" + std::to_string(i * 10 + k), "v").ok());
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(app.config()->values().size(), 80u);
  EXPECT_EQ(readEnvFile(app.p.Settings).value.size(), 80u);
}
