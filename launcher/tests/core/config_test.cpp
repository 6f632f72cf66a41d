/*
 * Follows settings from text to memory and back: parsing lines, layering the files into a Config,
 * warning about odd lines, and rewriting a settings file without disturbing the rest of it. Writes
 * go to a temporary file that is then renamed over the target, and the later tests press on that
 * order with a child process that dies midway, a rename that cannot succeed, parallel writers and
 * symbolic links. Tests that touch the disk do so in temporary folders of their own.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "chat/printers.hpp"
#include "chat/system_prompt.hpp"
#include "core/app.hpp"
#include "core/config.hpp"
#include "start/start.hpp"
#include "support/testutil.hpp"

using namespace tavro;
using testutil::get;
using testutil::put;

TEST(EnvFile, LineRules) {
  // The mark is a literal of its own because the F of FIRST is a hex digit and would be read into
  // the last escape. Blanks around names and values are trimmed, a name may not begin with a
  // digit, and quotes and a later # belong to the value.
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
  // The line for B is over the limit, so reading stops there with an error: A is kept and C is
  // never reached, which gives a size of 1.
  std::string text = "A=1\nB=" + std::string(70000, 'x') + "\nC=3\n";
  auto r = parseEnv(text);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.value.size(), 1u);
  // a line of exactly 64 KiB with its line end still reads
  EXPECT_TRUE(parseEnv("B=" + std::string(65536 - 3, 'x') + "\n").ok());
}

TEST(Config, BoolAndOnUnlessFalse) {
  // Bool accepts true, 1 and yes in any case and nothing looser, so "on" and "y" are false.
  // OnUnlessFalse leans the other way: " FALSE " turns it off after trimming, but "off" or a
  // missing key leaves it on.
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
  // The user's file now lacks A, sets B and competes for C, so each of the three keys is decided
  // by a different layer.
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
  // Only the start of the message is fixed; the reason after the colon is left open.
  EXPECT_EQ(c.err.message().rfind("нет " + p.SettingsExample.string() + ": ", 0), 0u) << c.err.message();
  put(p.SettingsExample, "A=1\n");
  c = loadConfig(p);  // versions.env missing
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.err.message().find(p.Versions.string()), std::string::npos);
}

// Lines whose key is updated are rewritten in place and the others pass through as they were. A
// commented-out key does not count as set, so B is appended although "# B=2" is there. Before new
// keys comes one line end: after a finished line it shows as a blank line, after "A=1" with no
// line end it merely finishes that line. Added lines use the line ends the file already has.
TEST(WriteSettings, KeepsCommentsAndLineEndsAndAppendsSorted) {
  testutil::TempDir d;
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file
    EnvMap updates;
    const char* after;
  } cases[] = {
      {"replace and append", "A=1\n# B=2\n", {{"A", "9"}, {"B", "8"}}, "A=9\n# B=2\n\nB=8\n"},
      {"missing file", nullptr, {{"X", "1"}}, "\nX=1\n"},
      {"lf stays lf, the rest untouched", "# top\n\nK=v\n", {}, "# top\n\nK=v\n"},
      {"duplicates both replaced", "A=1\n  A  =  2\n", {{"A", "3"}}, "A=3\nA=3\n"},
      {"new keys in byte order", "", {{"B_2", "1"}, {"Z", "3"}, {"A_1", "2"}}, "\nA_1=2\nB_2=1\nZ=3\n"},
      {"no final line end", "A=1", {{"Z", "2"}}, "A=1\nZ=2\n"},
      {"bom dropped, crlf kept", "\xEF\xBB\xBF" "A=1\r\n", {{"A", "2"}}, "A=2\r\n"},
      {"crlf stays crlf", "# top\r\n\r\nK=v\r\n", {{"K", "w"}, {"N", "1"}}, "# top\r\n\r\nK=w\r\n\r\nN=1\r\n"},
      {"crlf without a final line end", "A=1\r\nB=2", {{"Z", "3"}}, "A=1\r\nB=2\r\nZ=3\r\n"},
  };
  for (auto& c : cases) {
    fs::path f = d / (std::string(c.name) + ".env");
    if (c.before) put(f, c.before);
    Error e = writeSettings(f, c.updates);
    ASSERT_TRUE(e.ok()) << c.name << ": " << e.message();
    EXPECT_EQ(get(f), c.after) << c.name;
  }
}

// Lines the reader skips without a word, and keys set twice, are told: one warning
// each, by line number (a mistyped line may hold a key, so its text is not repeated).
TEST(EnvFile, OddLinesAndRepeatedKeysAreWarnedByLine) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> warnings;
  } cases[] = {
      {"clean", "\xEF\xBB\xBF# top\n\n  \t\nA=1\n  # indented comment\r\nB = 2\n", {}},
      {"not a setting", "A=1\nXAI_API_KEY: sk-secret\n1BAD=x\n",
       {"settings.env, строка 2: не KEY=значение и не комментарий — строка пропущена",
        "settings.env, строка 3: не KEY=значение и не комментарий — строка пропущена"}},
      {"set twice and three times", "A=1\r\nB=1\r\n A =2\r\nA=3",
       {"settings.env, строка 3: A уже задан в строке 1 — действует последнее значение",
        "settings.env, строка 4: A уже задан в строке 1 — действует последнее значение"}},
  };
  for (auto& c : cases) {
    auto w = settingsWarnings(c.text, "settings.env");
    EXPECT_EQ(w, c.warnings) << c.name;
    for (auto& line : w) EXPECT_EQ(line.find("sk-secret"), std::string::npos);
  }
}

TEST(EnvFile, LoadingWarnsOncePerOddLineAndAgainOnlyForNewOnes) {
  testutil::TempDir d;
  Paths p = newPaths(d.path);
  put(p.SettingsExample, "A=1\n");
  put(p.Versions, "");
  put(p.Settings, "A=2\noops\n");
  Logger log;
  ASSERT_TRUE(log.open(d / "launcher.log").ok());
  // Reads the log afresh on each call, so it counts what all loads so far have written.
  auto count = [&](const std::string& what) {
    std::string t = get(d / "launcher.log");
    size_t n = 0;
    for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(loadConfig(p, &log).ok());
  ASSERT_TRUE(loadConfig(p, &log).ok());  // the start-up loads twice, a start reloads
  EXPECT_EQ(count("строка 2:"), 1u);
  put(p.Settings, "A=2\noops\nA=3\n");
  ASSERT_TRUE(loadConfig(p, &log).ok());
  EXPECT_EQ(count("строка 2:"), 1u);
  EXPECT_EQ(count("строка 3: A уже задан в строке 1"), 1u);
  EXPECT_EQ(loadConfig(p).value->Get("A"), "3") << "the file still reads as before";
}

TEST(WriteSettings, RefusesLineBreaksAndLeavesFileWhole) {
  testutil::TempDir d;
  fs::path f = d / "settings.env";
  put(f, "A=1\n");
  // Written as is, this value would add a second line that reads back as a setting of its own. The
  // same concern covers a carriage return, and a key such as "A=B" would come back as A with the
  // value "B=1".
  EXPECT_TRUE(writeSettings(f, {{"A", "x\nEVIL=1"}}).is(errBadSetting()));
  EXPECT_TRUE(writeSettings(f, {{"A", "x\rEVIL=1"}}).is(errBadSetting()));
  // The length is given so that the NUL stays inside the value; a plain literal would arrive as
  // "a".
  EXPECT_TRUE(writeSettings(f, {{"A", std::string("a\0b", 3)}}).is(errBadSetting()));
  EXPECT_TRUE(writeSettings(f, {{"A=B", "1"}}).is(errBadSetting()));
  EXPECT_TRUE(writeSettings(f, {{"lower", "1"}}).is(errBadSetting()));
  EXPECT_EQ(get(f), "A=1\n");
  ASSERT_TRUE(writeSettings(f, {{"B", "2"}}).ok());
  EXPECT_EQ(get(f), "A=1\n\nB=2\n");
  EXPECT_TRUE(writeSettings(f, {{"1ABC", "1"}}).is(errBadSetting()));  // the reader would never see it
}

TEST(WriteSettings, CrashBeforeRenameLeavesOldFileWhole) {
  testutil::TempDir d;
  fs::path f = d / "settings.env";
  put(f, "# mine\nA=1\n");
  // The hook is set in the child alone, and memory is not shared after a fork, so the write the
  // parent makes later runs without it.
  pid_t pid = fork();
  if (pid == 0) {
    setBeforeRenameHook([](const fs::path&) { _exit(9); });  // dies with the new text complete, not renamed
    writeSettings(f, {{"A", "2"}, {"B", "3"}});
    // Reached only if the hook did not fire; status 0 instead of 9 then fails the test.
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // Status 9 proves that the child died at the hook, just before the rename, and not earlier for
  // some other reason.
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 9);
  EXPECT_EQ(get(f), "# mine\nA=1\n");
  // the next writer is not disturbed by the dead one's temporary file
  ASSERT_TRUE(writeSettings(f, {{"C", "3"}}).ok());
  EXPECT_EQ(get(f), "# mine\nA=1\n\nC=3\n");
}

TEST(WriteSettings, FailedRenameKeepsTemporaryAndTarget) {
  testutil::TempDir d;
  fs::path target = d / "dir";
  fs::create_directories(target / "inside");  // a non-empty folder cannot be replaced by a file
  // The text is written in full before the rename is tried, so when the rename fails the new
  // contents can still be found in the temporary file.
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
      // Every write reads the whole file, changes it and puts it back, so two unguarded writers
      // would drop each other's keys. The 8 threads use 10 distinct names each, hence 80 at the
      // end.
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
      // The names run from S0 to S79 without overlap. ASSERT_TRUE returns from the lambda only, so
      // a failed save ends that thread's loop and the others go on.
      for (int k = 0; k < 10; ++k) ASSERT_TRUE(saveSetting(app, "S" + std::to_string(i * 10 + k), "v").ok());
    });
  for (auto& t : ts) t.join();
  // Memory and disk are checked apart: a save that built its new Config from a stale copy could
  // lose keys here even with a complete file.
  EXPECT_EQ(app.config()->values().size(), 80u);
  EXPECT_EQ(readEnvFile(app.p.Settings).value.size(), 80u);
}

// A settings or printers file the user keeps elsewhere and links into config/ stays a link: each
// save writes the file it leads to (a relative link and a chain of two too), whose folder takes the
// temporary file; a link that leads nowhere yet gets its file made where it points.
TEST(WriteSettings, ALinkedFileStaysLinkedAndItsTargetIsWritten) {
  // save runs one of the writers, file names the path that will be a link, and has is text that
  // must turn up in the link's target afterwards.
  struct Case {
    const char* what;
    std::function<Error(const Paths&)> save;
    std::function<fs::path(const Paths&)> file;
    std::string has;
  } cases[] = {
      {"settings.env", [](const Paths& p) { return writeSettings(p.Settings, {{"LANGUAGE", "en"}}); },
       [](const Paths& p) { return p.Settings; }, "LANGUAGE=en"},
      {"the first start's copy", [](const Paths& p) { return loadConfig(p).err; },
       [](const Paths& p) { return p.Settings; }, "A=example"},
      {"printers.json", [](const Paths& p) { return savePrinters(p, PrinterConfig{}); },
       [](const Paths& p) { return p.Root / "config/printers.json"; }, "{"},
      {"the system prompt", [](const Paths& p) { return saveSystemPromptOverride("You are kind.", p); },
       [](const Paths& p) { return p.SystemPromptOverride; }, "You are kind."},
  };
  for (auto& c : cases)
    for (int form = 0; form < 3; ++form) {  // absolute, relative, a chain of two
      SCOPED_TRACE(std::string(c.what) + " form " + std::to_string(form));
      // One folder plays the studio and the other the user's own place, so the target lies outside
      // the tree the paths are built from.
      testutil::TempDir d, elsewhere;
      Paths p = newPaths(d.path);
      put(p.SettingsExample, "A=example\n");
      put(p.Versions, "");
      fs::path link = c.file(p), kept = elsewhere.path / "mine" / link.filename();
      fs::create_directories(kept.parent_path());
      fs::create_directories(link.parent_path());
      // The first start's copy needs a settings file that does not exist yet, so there the link is
      // left leading nowhere. The other cases begin with old contents that the save must change.
      if (c.has != "A=example") put(kept, "LANGUAGE=ru\n");
      if (form == 0) fs::create_symlink(kept, link);
      // A relative link is resolved from the folder that holds it, so the path is worked out
      // against the link's parent.
      if (form == 1) fs::create_symlink(fs::relative(kept, link.parent_path()), link);
      if (form == 2) {
        fs::create_symlink(kept, d.path / "config/hop");
        // "hop" is relative as well, so a writer has to follow two links, one relative and one
        // absolute, to reach the file.
        fs::create_symlink("hop", link);
      }
      Error e = c.save(p);
      ASSERT_FALSE(e) << e.message();
      // is_symlink looks at the link itself. A rename straight onto this path would have put a
      // regular file here and left the user's copy out of date.
      EXPECT_TRUE(fs::is_symlink(link)) << "the link was replaced by a file";
      EXPECT_NE(get(kept).find(c.has), std::string::npos) << get(kept);
    }
}
