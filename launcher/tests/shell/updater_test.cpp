/*
 * Runs the self-updater against a throwaway installation folder and checks what it leaves on disc,
 * in update.log, in the error boxes and in the list of started programs. UpdaterRig lays out an
 * old release; pack() and then markStarted() add the archive and the marker with its digest, in
 * that order, because the digest is read from the packed file. run() calls runUpdater with a fake
 * clock, scripted processes and FaultyFiles, which counts file operations and can fail one, kill
 * the process at it or call a hook. Tests that play the launcher's next start call
 * removeUpdateLeftovers and check whether it hands an interrupted update back or clears it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shell/updater.hpp"
#include "start/start.hpp"
#include "support/rig.hpp"
#include "support/testutil.hpp"
#include "tavro/digest.hpp"
#include "tavro/install_names.hpp"
#include "tavro/testing/entry_names.hpp"
#include "tavro/testing/zip_writer.hpp"

using namespace tavro;
using testutil::get;
using testutil::put;

namespace {

// The two scripts differ in content, so reading the program file back tells which build is in
// place.
const std::string oldProgram = "#!/bin/sh\necho old\n", newProgram = "#!/bin/sh\necho new\n";

// The file layer with faults: step number `failAt` (counted from 0) fails, or kills the process.
struct FaultyFiles final : UpdaterFiles {
  // The count starts at 0, so the default of -1 matches no step and the file layer then works
  // normally.
  int steps = 0, failAt = -1;
  bool kill = false, keepFails = false;
  std::string failName;  // every write of a path ending so fails
  std::function<void(int step)> onStep;  // before each step: what happens meanwhile
  // Takes the next step number, runs the hook and then decides, so the hook sees the folder as it
  // is before the operation. With failAt = 2 the first two operations pass and the third fails.
  // With kill set, SIGKILL ends the process on the spot: it cannot be caught, so no destructor or
  // cleanup code runs, as in a real power cut of the updater.
  Error fault(const char* op) {
    int n = steps++;
    if (onStep) onStep(n);
    if (n != failAt) return {};
    if (kill) ::raise(SIGKILL);
    return Error::make(std::string(op) + ": injected");
  }
  Error write(const fs::path& p, std::string_view d, unsigned m) override {
    // Tested before fault(), so a write refused here takes no step number, and it is refused again
    // on every retry, unlike failAt, which hits one operation once.
    if (!failName.empty() && p.string().ends_with(failName)) return Error::make("locked");
    if (Error e = fault("write")) return e;
    return UpdaterFiles::write(p, d, m);
  }
  Error rename(const fs::path& a, const fs::path& b) override {
    if (Error e = fault("rename")) return e;
    return UpdaterFiles::rename(a, b);
  }
  Error keep(const fs::path& a, const fs::path& b) override {
    // Like failName, this fails every attempt without using up a step number.
    if (keepFails) return Error::make("Text file busy");
    if (Error e = fault("keep")) return e;
    return UpdaterFiles::keep(a, b);
  }
  Error remove(const fs::path& p) override {
    if (Error e = fault("remove")) return e;
    return UpdaterFiles::remove(p);
  }
  Error makeDirs(const fs::path& p) override {
    if (Error e = fault("makeDirs")) return e;
    return UpdaterFiles::makeDirs(p);
  }
};

// An installed old release in a temporary folder, with the updater's surroundings replaced by
// recorders. env holds raw pointers to the members above it and lambdas that capture this, so the
// rig has to stay where it was built, and an env copied from it must not outlive it.
struct UpdaterRig {
  testutil::TempDir dir;
  // archive is just a path until pack() writes a file there; a test that skips pack() runs the
  // updater with the archive missing.
  fs::path root = dir / "studio", archive;
  FakeClock clock;
  FaultyFiles files;
  platform::HeadlessDialogs boxes;
  std::vector<std::vector<std::string>> started;
  // The defaults play a successful restart: the new program keeps running and answers. Setting
  // answers to false alone gives a program that hangs; setting endsAtOnce as well gives one that
  // dies on start.
  bool answers = true, endsAtOnce = false;
  std::vector<int> ended;
  std::vector<std::chrono::milliseconds> waitedForTheLauncher;  // what pid 77 was waited for
  UpdaterEnv env;

  UpdaterRig() {
    // The tests compare box texts word for word, so the language has to be fixed before the
    // updater words a message. The destructor makes the opposite call.
    hwtest::english(true);
    put(root / install_names::program, oldProgram);
    ::chmod((root / install_names::program).c_str(), 0755);
    // The settings and the chats stand for what belongs to the user and must survive an update.
    // VERSION is set lower than the 9.9 that markStarted() names, so that the marker counts as a
    // newer release.
    put(root / "config/settings.env", "MINE=1\n");
    put(root / "data/chat.db", "chats");
    put(root / "VERSION", "1.0.46\n");
    archive = root / install_names::updatesDir / "tavro-studio-9.9.zip";
    env.files = &files;
    env.clock = &clock;
    env.dialogs = &boxes;
    env.start = [this](const std::vector<std::string>& argv, const std::string& wd) {
      started.push_back(argv);
      EXPECT_EQ(wd, root.string());
      // The size is taken after the push, so the first started program gets pid 1001 and the
      // second 1002. Staying above 1000 keeps them apart from the launcher's pid 77 in waitExit.
      return Result<int>{static_cast<int>(1000 + started.size()), {}};
    };
    // the launcher being replaced has ended already; a started one takes the time asked
    env.waitExit = [this](int pid, std::chrono::milliseconds d) {
      // Pids up to 1000 count as ended at once. For a started program the fake clock moves on by
      // the time asked, so a wait with a deadline runs out in fake time and the test does not
      // really sleep.
      if (pid == 77) waitedForTheLauncher.push_back(d);
      if (pid <= 1000) return true;
      clock.advance(d);
      return endsAtOnce;
    };
    env.end = [this](int pid) { ended.push_back(pid); };
    env.launcherAnswers = [this] { return answers; };
  }
  ~UpdaterRig() { hwtest::english(false); }
  void pack(const std::vector<tavro::testing::ZipItem>& items) {
    // The rig's constructor makes no updates folder, so it is created here before the archive is
    // written into it.
    fs::create_directories(archive.parent_path());
    ASSERT_TRUE(tavro::testing::writeZip(archive, items));
  }
  // What the launcher writes before it starts the updater.
  void markStarted() {
    // The fields are the archive's path, its SHA-256, the number of tries so far and the release
    // it installs. Call this after pack(), and again if the archive is repacked, or the digest
    // will not match and the update is refused.
    writeUpdateMarker(newPaths(root), {archive.string(), fileSHA256(archive).value, 1, "9.9"});
  }
  // 77 is the pid of the launcher being replaced, the one the rig's waitExit reports as ended.
  void run() { runUpdater({"--apply-update", archive.string(), "--root", root.string(), "--wait", "77"}, env); }
  std::string log() { return get(root / "data/logs/update.log"); }
  // Gives the permission bits, or 0 when the file is not there, so a comparison with 0755 also
  // fails for a missing file. stat follows links; tests about links use symlink_status instead.
  unsigned mode(const std::string& name) {
    struct stat st {};
    return ::stat((root / name).c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
};

// Four files and one folder entry. The program comes first, the workflow is stored with
// backslashes as some Windows tools write them, and tavro_images.py comes last, so that failing
// its write leaves earlier files to be undone.
std::vector<tavro::testing::ZipItem> release() {
  return {{install_names::program, newProgram, 0755},
          {"config/", "", 0755, true},
          {"config/versions.env", "NEW=1\n"},
          {"comfyui\\workflows\\a.json", "{}"},
          {"openwebui/tools/tavro_images.py", "print()\n"}};
}

}  // namespace

TEST(Updater, ArgumentsAreReadInOnePassTheLastOneWinning) {
  // The second --wait replaces the first even though 34x is no number, so the pid ends as 0 and
  // not 12. The --root at the end has no value after it and leaves /r in place.
  auto a = parseUpdaterArgs({"--apply-update", "a.zip", "--root", "/r", "--wait", "12", "--wait", "34x", "--root"});
  EXPECT_EQ(a.archive, "a.zip");
  EXPECT_EQ(a.root, "/r");
  EXPECT_EQ(a.waitPid, 0);
  EXPECT_EQ(parseUpdaterArgs({"--wait", "12"}).waitPid, 12);
}

TEST(Updater, TheProcessToWaitForIsAWholeNumberBelowTheHighestProcessId) {
  // 0 stands for no process to wait for. One plus sign is accepted, but spaces, a minus sign, hex
  // and trailing characters are not. 4194304 is 2 to the 22nd, the Linux ceiling for process ids,
  // so 4194303 is the highest number taken. The twenty nines would overflow an integer and must
  // give 0, not a wrapped value that could be another process's pid.
  const std::pair<const char*, int> cases[] = {
      {"12", 12},       {"+12", 12}, {" 12", 0}, {"12 ", 0}, {"-12", 0},           {"0", 0},
      {"", 0},          {"0x10", 0}, {"+", 0},   {"4194303", 4194303}, {"4194304", 0}, {"99999999999999999999", 0}};
  for (auto& [text, pid] : cases) EXPECT_EQ(parseUpdaterArgs({"--wait", text}).waitPid, pid) << '"' << text << '"';
}

TEST(Updater, TheNamesItSkipsAndTheOnesItWrites) {
  struct Case {
    const char* stored;
    const char* written;  // nullptr: skipped
  };
  // Backslashes count as separators and one leading slash is dropped, so /VERSION becomes VERSION
  // while //etc/x is skipped. Case matters: Data/x is not the user's data folder. The settings
  // file is matched by its whole name, which is why settings.env.example is still written. Two
  // dots in a row rule a name out even inside a word, as in a..b.
  const Case cases[] = {
      {"config/settings.env", nullptr}, {"config\\printers.json", nullptr},
      // other files on Linux, written like any shipped one
      {"Config/Settings.env", "Config/Settings.env"}, {"CONFIG\\printers.json", "CONFIG/printers.json"},
      {"Data/x", "Data/x"},
      {"data/chat.db", nullptr},        {"data/", nullptr},               {"runtime/python/x", nullptr},
      {"a..b", nullptr},                {"../up", nullptr},               {"//etc/x", nullptr},
      {"", nullptr},                    {"/", nullptr},                   {"/VERSION", "VERSION"},
      {"config\\versions.env", "config/versions.env"},                    {"config/settings.env.example", "config/settings.env.example"},
  };
  for (auto& c : cases) {
    auto n = updaterEntryName(c.stored);
    // value_or puts a readable text into the failure message when the name was skipped;
    // dereferencing an empty optional would be undefined behaviour.
    if (c.written) EXPECT_EQ(n.value_or("<skipped>"), c.written) << c.stored;
    else EXPECT_FALSE(n) << c.stored << " -> " << *n;
  }
}

TEST(Updater, AReleaseReplacesTheProgramAndFilesKeepingTheUsersAndRestarts) {
  UpdaterRig u;
  auto items = release();
  // These entries aim at the user's files, at folders the release must not touch and at odd
  // spellings, all with one recognisable content, so a file that was wrongly written shows at
  // once.
  for (const char* n : {"config/settings.env", "Config/Settings.env", "data/chat.db", "data/new.db", "runtime/x",
                        "a..b", "/VERSION", "//etc/x"})
    items.push_back({n, "FROM THE ARCHIVE"});
  u.pack(items);
  u.markStarted();
  // A leftover from an earlier update must give way to the program being replaced now; otherwise
  // the way back would lead to an older build.
  put(u.root / install_names::oldProgram, "left by an earlier update");
  u.run();
  EXPECT_EQ(get(u.root / install_names::program), newProgram);
  EXPECT_EQ(u.mode(install_names::program), 0755u);
  EXPECT_EQ(get(u.root / install_names::oldProgram), oldProgram);
  EXPECT_EQ(get(u.root / "config/settings.env"), "MINE=1\n");
  EXPECT_EQ(get(u.root / "Config/Settings.env"), "FROM THE ARCHIVE") << "another file on Linux";
  EXPECT_EQ(get(u.root / "data/chat.db"), "chats");
  EXPECT_FALSE(fs::exists(u.root / "data/new.db")) << "a user-owned path is never written, even when missing";
  EXPECT_FALSE(fs::exists(u.root / "runtime"));
  EXPECT_FALSE(fs::exists(u.root / "a..b"));
  EXPECT_FALSE(fs::exists(u.root / "etc"));
  EXPECT_EQ(get(u.root / "VERSION"), "FROM THE ARCHIVE");
  EXPECT_EQ(get(u.root / "comfyui/workflows/a.json"), "{}");
  EXPECT_EQ(u.mode("config/versions.env"), 0644u);
  EXPECT_FALSE(fs::exists(u.archive));
  EXPECT_FALSE(fs::exists(updateMarkerPath(newPaths(u.root))));
  ASSERT_EQ(u.started.size(), 1u);
  EXPECT_EQ(u.started[0], std::vector<std::string>{(u.root / install_names::program).string()});
  std::string log = u.log();
  EXPECT_NE(log.find(" apply " + u.archive.string() + " to " + u.root.string() + " (waiting for pid 77)\n"), std::string::npos) << log;
  // Four files from release() plus Config/Settings.env and /VERSION make six. The folder entry
  // config/ and the six skipped names are not counted.
  EXPECT_NE(log.find(" extracted 6 files\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" done\n"), std::string::npos) << log;
  EXPECT_NE(log.find("skip \"//etc/x\""), std::string::npos) << log;
  EXPECT_EQ(log.find("FAILED"), std::string::npos) << log;
  EXPECT_TRUE(u.boxes.boxes().empty());
  // The updater asks once to wait for the launcher, for up to 120 s; the files are replaced after
  // that, since a running program may still hold them.
  EXPECT_EQ(u.waitedForTheLauncher, std::vector<std::chrono::milliseconds>{std::chrono::seconds(120)});
  // the line format: date and time, a space, the message
  EXPECT_EQ(log.find("/"), 4u) << log;
  // A four-digit year puts the first slash at index 4. Ten characters of date, a space and eight
  // of time make 19, which is where the space before the message stands.
  EXPECT_EQ(log.find(" apply"), 19u) << log;
}

// Every spelling of a user's file in a release is that file, and is kept; nothing lands outside the root.
TEST(Updater, NoSpellingOfAUsersFileGetsPastTheList) {
  UpdaterRig u;
  for (const auto& f : tavro::testing::userFiles) put(u.root / f.name, f.data);
  auto items = release();
  // The spellings are added after the release's own entries, so where one of them resolves to a
  // name that release() ships, it comes later in the archive.
  for (const auto& c : tavro::testing::entryNameCases)
    if (*c.stored) items.push_back({c.stored, "FROM THE ARCHIVE"});  // a zip holds no empty name
  u.pack(items);
  u.markStarted();
  u.run();
  for (const auto& f : tavro::testing::userFiles) EXPECT_EQ(get(u.root / f.name), f.data) << f.name;
  // the names that are no user's go where their one name says
  EXPECT_EQ(get(u.root / "VERSION"), "FROM THE ARCHIVE");
  // release() ships this file as NEW=1. The later entry that resolves to the same name is the one
  // left on disc.
  EXPECT_EQ(get(u.root / "config/versions.env"), "FROM THE ARCHIVE");
  // The temporary folder is the parent of the root, so an entry that climbed out with ../ would
  // show up here beside studio.
  std::vector<std::string> beside;
  for (auto& e : fs::directory_iterator(u.dir.path)) beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"studio"}) << "written outside the root";
  EXPECT_FALSE(fs::exists(u.root / "etc"));
  EXPECT_FALSE(fs::exists(u.root / "a..b"));
  EXPECT_NE(u.log().find("skip \".\": not a name below the installation folder"), std::string::npos) << u.log();
  EXPECT_NE(u.log().find(" done\n"), std::string::npos) << u.log();
}

TEST(Updater, AnArchiveWithoutTheProgramChangesNothingAndNeverSaysDone) {
  UpdaterRig u;
  // The one entry has a name that may be written, so its absence afterwards shows that the whole
  // archive was refused and not just this entry.
  u.pack({{"config/versions.env", "NEW=1\n"}});
  u.markStarted();
  u.run();
  EXPECT_EQ(get(u.root / install_names::program), oldProgram);
  EXPECT_FALSE(fs::exists(u.root / "config/versions.env"));
  std::string log = u.log();
  EXPECT_NE(log.find("FAILED: the update archive holds no Tavro-Studio program"), std::string::npos) << log;
  EXPECT_EQ(log.find(" done\n"), std::string::npos) << log;
  ASSERT_EQ(u.boxes.boxes().size(), 1u);
  EXPECT_EQ(u.boxes.boxes()[0].title, "Tavro Studio: update not installed");
  EXPECT_EQ(u.boxes.boxes()[0].text, "the update archive holds no Tavro-Studio program\n\nThe program will start in the "
                                     "previous version. Details: data/logs/update.log");
  // The one start is the previous program coming back up, as the box promises.
  EXPECT_EQ(u.started.size(), 1u);
  EXPECT_TRUE(fs::exists(u.archive)) << "kept until the next start";
  EXPECT_FALSE(readUpdateMarker(newPaths(u.root))) << "a handled failure is not taken up again";
}

TEST(Updater, AFileThatStaysLockedFailsAfterTenTriesAndThePreviousProgramComesBack) {
  UpdaterRig u;
  u.pack(release());
  // A file is first written under its name plus .upd and then renamed over the real one. Failing
  // the temporary name therefore leaves the real file untouched, while the log and the box still
  // name the real path.
  u.files.failName = "tavro_images.py.upd";
  // There is no markStarted() before this run: the updater also works without a marker, and then
  // has no digest to compare.
  u.run();
  EXPECT_EQ(get(u.root / install_names::program), oldProgram);
  EXPECT_EQ(u.mode(install_names::program), 0755u);
  EXPECT_FALSE(fs::exists(u.root / "config/versions.env")) << "a file written before the failure goes with it";
  // Ten tries with a pause of one second between them make nine pauses, so 9 s and not 10.
  EXPECT_EQ(u.clock.slept(), std::chrono::seconds(9));
  std::string log = u.log();
  EXPECT_NE(log.find("FAILED: openwebui/tools/tavro_images.py: locked"), std::string::npos) << log;
  // The first and the last place of the word are the same, so the failure is logged once and not
  // once per try.
  EXPECT_EQ(log.rfind("FAILED"), log.find("FAILED")) << log;
  ASSERT_EQ(u.boxes.boxes().size(), 1u);
  EXPECT_EQ(u.boxes.boxes()[0].text.rfind("openwebui/tools/tavro_images.py: locked\n\n", 0), 0u);
  EXPECT_EQ(u.started.size(), 1u);
}

TEST(Updater, ANewProgramThatEndsAtOnceIsReplacedByThePreviousOne) {
  UpdaterRig u;
  u.pack(release());
  u.endsAtOnce = true;
  u.answers = false;
  u.run();
  EXPECT_EQ(get(u.root / install_names::program), oldProgram);
  EXPECT_EQ(u.mode(install_names::program), 0755u);
  ASSERT_EQ(u.started.size(), 2u) << "the new one, then the previous one";
  // 1001 is the new program, which is ended before the old one is put back so that it cannot hold
  // on to the files. 1002, the previous program, is not touched.
  EXPECT_EQ(u.ended, std::vector<int>{1001});
  EXPECT_NE(u.log().find("FAILED: the new version ended before it had started"), std::string::npos) << u.log();
  EXPECT_EQ(u.log().find(" done\n"), std::string::npos) << "done is said of a launcher that answers";
  ASSERT_EQ(u.boxes.boxes().size(), 1u);
}

// A release that unpacks whole and whose program then ends before it has started: every file it
// replaced comes back as it was, those it added go, the user's stay, and the failure is kept for
// the Status page, which the next start of the previous version reads.
TEST(Updater, ANewVersionThatEndsAtOnceLeavesThePreviousReleaseWholeAndSaysSo) {
  UpdaterRig u;
  // Older copies of files that the release also ships. They test that files are restored to their
  // old content, where comfyui/workflows/a.json, which has no older copy, tests that an added file
  // is removed.
  put(u.root / "config/versions.env", "OLD=1\n");
  put(u.root / "openwebui/tools/tavro_images.py", "old tool\n");
  put(u.root / "openwebui/system_prompt.md", "old prompt\n");
  auto items = release();
  // This differs on purpose from the 9.9 in the marker, so that the version in update_failed.json
  // shows which of the two sources is used.
  items.push_back({"VERSION", "1.0.48\n"});
  items.push_back({"openwebui/system_prompt.md", "new prompt\n"});
  u.pack(items);
  u.markStarted();
  u.endsAtOnce = true;
  u.answers = false;
  u.run();
  EXPECT_EQ(get(u.root / install_names::program), oldProgram);
  EXPECT_EQ(get(u.root / "VERSION"), "1.0.46\n");
  EXPECT_EQ(get(u.root / "config/versions.env"), "OLD=1\n");
  EXPECT_EQ(get(u.root / "openwebui/tools/tavro_images.py"), "old tool\n");
  EXPECT_EQ(get(u.root / "openwebui/system_prompt.md"), "old prompt\n");
  EXPECT_EQ(u.mode("openwebui/tools/tavro_images.py"), 0644u);
  EXPECT_FALSE(fs::exists(u.root / "comfyui/workflows/a.json")) << "a file the release added goes";
  EXPECT_EQ(get(u.root / "config/settings.env"), "MINE=1\n");
  EXPECT_EQ(get(u.root / "data/chat.db"), "chats");
  // No temporary .upd file may stay behind, neither from the update nor from putting the old files
  // back.
  for (auto& e : fs::recursive_directory_iterator(u.root))
    EXPECT_NE(e.path().extension(), ".upd") << e.path();
  ASSERT_EQ(u.started.size(), 2u);
  auto failure = json::parse(get(u.root / "data/update_failed.json"), nullptr, false);
  EXPECT_EQ(failure.value("version", ""), "1.0.48") << "the release's own word on its version";
  EXPECT_EQ(failure.value("error", ""), "the new version ended before it had started");
}

TEST(Updater, ANewProgramThatNeverAnswersIsEndedAfterAMinute) {
  UpdaterRig u;
  u.pack(release());
  u.answers = false;
  // the next start has already removed the previous program's file: it still comes back
  u.env.waitExit = [&u](int, std::chrono::milliseconds d) {
    fs::remove(u.root / install_names::oldProgram);
    u.clock.advance(d);
    return false;
  };
  u.run();
  EXPECT_EQ(get(u.root / install_names::program), oldProgram);
  EXPECT_EQ(u.ended, std::vector<int>{1001});
  EXPECT_NE(u.log().find("FAILED: the new version did not answer within 60 s"), std::string::npos) << u.log();
  EXPECT_EQ(u.started.size(), 2u);
}

// Killed at any step, the folder still has a whole program, and the next start finishes the update
// (the desktop module with it).
TEST(Updater, AKillAtEachStepLeavesAWholeProgramAndTheNextStartFinishes) {
  const std::string oldModule = "old module", newModule = "new module";
  auto withModule = [] {
    auto items = release();
    // The module goes in right behind the program and VERSION behind the module. Since VERSION is
    // written last whatever its place in the archive, an early entry tests that the order is
    // really changed.
    items.insert(items.begin() + 1, {install_names::desktopModule, "new module", 0644});
    items.insert(items.begin() + 2, {"VERSION", "9.9\n"});  // early in the archive, as releases have it
    return items;
  };
  int steps;
  {
    UpdaterRig count;
    put(count.root / install_names::desktopModule, oldModule);
    count.pack(withModule());
    count.markStarted();
    Logger quiet;
    // A run without faults counts the file operations of a whole update, and the loop below then
    // kills one update at each of these numbers. A change to the updater that adds steps is
    // covered without touching the test.
    ASSERT_FALSE(applyZip(count.archive, count.root, quiet, count.env));
    steps = count.files.steps;
  }
  // Guards against a loop that would pass because it has hardly anything to go through.
  ASSERT_GT(steps, 10);
  for (int k = 0; k < steps; ++k) {
    UpdaterRig u;
    put(u.root / install_names::desktopModule, oldModule);
    u.pack(withModule());
    u.markStarted();
    u.files.failAt = k;
    u.files.kill = true;
    // The kill has to hit a real process, so the update runs in a child. Parent and child share
    // the folder on disc but not memory, so the rig here still has its counter at 0 afterwards.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // If the kill does not come, the child leaves with _exit(3), which skips destructors and the
      // rest of the test run. The parent then sees a normal exit, and the check for SIGKILL fails.
      Logger quiet;
      (void)applyZip(u.archive, u.root, quiet, u.env);
      ::_exit(3);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "step " << k;
    std::string prog = get(u.root / install_names::program);
    EXPECT_TRUE(prog == oldProgram || prog == newProgram) << "step " << k << ": " << prog;
    EXPECT_EQ(u.mode(install_names::program), 0755u) << "step " << k;

    // the next start: the marker hands the update back instead of clearing data/updates
    // (VERSION is written last: a cut after it leaves only the marker, and nothing to finish)
    auto cut = removeUpdateLeftovers(newPaths(u.root));
    bool whole = get(u.root / "VERSION") == "9.9\n";
    ASSERT_EQ(cut.has_value(), !whole) << "step " << k;
    // u.files in this process is still set to kill at step k, so using it for the second run would
    // kill the test program itself. The rerun gets a file layer without faults.
    FaultyFiles plain;
    if (cut) {
      EXPECT_TRUE(fs::exists(u.archive)) << "step " << k;
      u.env.files = &plain;
      u.run();
      EXPECT_NE(u.log().find(" done\n"), std::string::npos) << "step " << k;
    }
    EXPECT_EQ(get(u.root / install_names::program), newProgram) << "step " << k;
    EXPECT_EQ(get(u.root / install_names::desktopModule), newModule) << "step " << k;
    // The file need not exist after every cut, but when it does it must hold the old module. A
    // rerun that put the already replaced module aside would lose the old one.
    if (fs::exists(u.root / install_names::oldDesktopModule)) {
      EXPECT_EQ(get(u.root / install_names::oldDesktopModule), oldModule) << "step " << k;
    }
    EXPECT_EQ(get(u.root / "openwebui/tools/tavro_images.py"), "print()\n") << "step " << k;
    EXPECT_EQ(get(u.root / "VERSION"), "9.9\n") << "step " << k;
    EXPECT_EQ(get(u.root / "config/settings.env"), "MINE=1\n") << "step " << k;
    EXPECT_FALSE(readUpdateMarker(newPaths(u.root))) << "step " << k;
    // The same rule for the program: after a cut behind the swap, the second run finds the new
    // program in place and must not put that one over the copy of the old one.
    if (fs::exists(u.root / install_names::oldProgram)) {
      EXPECT_EQ(get(u.root / install_names::oldProgram), oldProgram) << "step " << k << ": the previous program is lost";
    }
  }
}

// A marker left from before a reinstall (or of a release already in place) is never applied
// over the installation: only an update to a newer release than VERSION is taken up.
TEST(Updater, OnlyAnUpdateNewerThanTheInstalledVersionIsTakenUp) {
  struct Case {
    const char* installed;  // VERSION; nullptr: none
    const char* target;     // the marker's release
    bool takenUp;
    const char* why;  // in the log when not
  };
  // Versions compare part by part as numbers, with a leading v allowed: v1.1 beats 1.0.46 because
  // 1 is more than 0 in the second part. With no VERSION file any readable release counts as
  // newer. An equal version is refused, and so is a marker whose version is empty or not a version
  // at all.
  const Case cases[] = {
      {"1.0.46\n", "1.0.47", true, nullptr},
      {"1.0.46", "v1.1", true, nullptr},
      {nullptr, "1.0.47", true, nullptr},
      {"1.0.48\n", "1.0.47", false, "version 1.0.48 is installed, not older than the update's 1.0.47"},
      {"1.0.47\n", "1.0.47", false, "version 1.0.47 is installed, not older than the update's 1.0.47"},
      {"1.0.46\n", "", false, "the release it installs is not known (\"\")"},
      {"1.0.46\n", "2.0/../../x", false, "the release it installs is not known (\"2.0/../../x\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    UpdaterRig u;
    if (c.installed) put(u.root / "VERSION", c.installed);
    else fs::remove(u.root / "VERSION");
    u.pack(release());
    Paths p = newPaths(u.root);
    writeUpdateMarker(p, {u.archive.string(), fileSHA256(u.archive).value, 1, c.target});
    // A copy as the interrupted update would have left it. It has to stay when the update is taken
    // up, since it is the only previous program, and go when the update is cleared.
    put(u.root / install_names::oldProgram, oldProgram);
    Logger log;
    log.open(u.dir / "launcher.log");
    auto cut = removeUpdateLeftovers(p, &log);
    std::string logged = get(u.dir / "launcher.log");
    EXPECT_EQ(cut.has_value(), c.takenUp) << logged;
    EXPECT_EQ(fs::exists(u.archive), c.takenUp);
    EXPECT_EQ(fs::exists(updateMarkerPath(p)), c.takenUp);
    EXPECT_EQ(fs::exists(u.root / install_names::oldProgram), c.takenUp) << "the way back stays with the update";
    if (c.why) EXPECT_NE(logged.find("update: the update cut short is cleared, not taken up: " + std::string(c.why)),
                         std::string::npos) << logged;
    else EXPECT_EQ(logged, "");
  }
}

// The marker names the release the archive itself ships (its VERSION, over what the launcher was
// told), and VERSION is written last: a cut anywhere before the end leaves the previous one there.
TEST(Updater, TheMarkerNamesTheArchivesReleaseAndVersionIsWrittenLast) {
  UpdaterRig u;
  auto items = release();
  items.insert(items.begin() + 1, {"VERSION", "9.10\n"});
  u.pack(items);
  // The marker says 9.9 while the archive's VERSION says 9.10, so the two sources can be told
  // apart.
  writeUpdateMarker(newPaths(u.root), {u.archive.string(), fileSHA256(u.archive).value, 1, "9.9"});
  // Notes rename targets in order, relative to the root. Files get their final names by renaming,
  // so this is the order in which they take effect.
  struct Recording final : UpdaterFiles {
    fs::path root;
    std::vector<std::string> renamed;
    std::string markerSays;
    Error rename(const fs::path& from, const fs::path& to) override {
      renamed.push_back(to.lexically_relative(root).string());
      Error e = UpdaterFiles::rename(from, to);
      // Read after the rename has been done, and only when the marker itself was renamed, so
      // markerSays keeps what the last rewrite put on disc.
      if (auto m = readUpdateMarker(newPaths(root)); m && to == updateMarkerPath(newPaths(root))) markerSays = m->version;
      return e;
    }
  } rec;
  rec.root = u.root;
  u.env.files = &rec;
  Logger quiet;
  ASSERT_FALSE(applyZip(u.archive, u.root, quiet, u.env));
  ASSERT_GE(rec.renamed.size(), 3u);
  // The marker is rewritten before any other file is replaced, so a cut at any later point already
  // finds the archive's own release named in it.
  EXPECT_EQ(rec.renamed.front(), "data/updates/applying.json");
  EXPECT_EQ(rec.renamed.back(), "VERSION");
  EXPECT_EQ(rec.markerSays, "9.10");
  EXPECT_EQ(get(u.root / "VERSION"), "9.10\n");
}

TEST(Updater, AMarkerThatNoLongerFitsItsArchiveIsClearedWithTheRest) {
  UpdaterRig u;
  u.pack(release());
  Paths p = newPaths(u.root);
  // Sixty-four letters have the form of a SHA-256 but do not match this archive, so the update is
  // not handed back, whatever its version and number of tries.
  writeUpdateMarker(p, {u.archive.string(), std::string(64, 'a'), 0, "9.9"});
  EXPECT_FALSE(removeUpdateLeftovers(p));
  EXPECT_FALSE(fs::exists(u.archive));
  EXPECT_FALSE(fs::exists(updateMarkerPath(p)));
  // tried too often: given up
  u.pack(release());
  // Digest and version fit this time, so the number of tries is the one reason left to give up.
  writeUpdateMarker(p, {u.archive.string(), fileSHA256(u.archive).value, maxUpdateTries, "9.9"});
  EXPECT_FALSE(removeUpdateLeftovers(p));
  EXPECT_FALSE(fs::exists(u.archive));
}

// The program and its desktop module come from one build: an update replaces, keeps or puts
// back the two together, and never leaves a module beside a program of another build.
TEST(Updater, TheDesktopModuleGoesWithItsProgram) {
  const std::string oldModule = "module of the old build", newModule = "module of the new build";
  fs::path module = install_names::desktopModule, aside = install_names::oldDesktopModule;
  // moduleAfter gives the build whose module must be in place at the end. It is compared as a
  // word, new or old, and nullptr means that there must be no module file at all.
  struct Case {
    const char* name;
    bool hadModule, releaseHasModule, newOneEndsAtOnce;
    const char* lockedFile;   // a write that keeps failing; nullptr: none
    const char* moduleAfter;  // nullptr: none
  };
  const Case cases[] = {
      {"both replaced", true, true, false, nullptr, "new"},
      {"a release without one leaves none", true, false, false, nullptr, nullptr},
      {"a first module arrives", false, true, false, nullptr, "new"},
      {"a failed write puts the old pair back", true, true, false, "tavro_images.py.upd", "old"},
      {"a failed write takes away a module the old program had none of", false, true, false, "tavro_images.py.upd", nullptr},
      {"a new program that ends at once brings the old pair back", true, true, true, nullptr, "old"},
      {"and an old program without one gets none", false, true, true, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterRig u;
    if (c.hadModule) put(u.root / module, oldModule);
    auto items = release();
    if (c.releaseHasModule) items.insert(items.begin() + 1, {install_names::desktopModule, newModule, 0644});
    u.pack(items);
    if (c.lockedFile) u.files.failName = c.lockedFile;
    if (c.newOneEndsAtOnce) {
      u.endsAtOnce = true;
      u.answers = false;
    }
    u.run();
    // Either kind of failure must end with the old program, so this one flag decides which program
    // is expected and whether the log may hold FAILED.
    bool updated = !c.lockedFile && !c.newOneEndsAtOnce;
    EXPECT_EQ(get(u.root / install_names::program), updated ? newProgram : oldProgram);
    if (!c.moduleAfter) {
      EXPECT_FALSE(fs::exists(u.root / module));
    } else {
      EXPECT_EQ(get(u.root / module), std::string(c.moduleAfter) == "new" ? newModule : oldModule);
    }
    if (updated && c.hadModule) {
      EXPECT_EQ(get(u.root / aside), oldModule) << "kept with the previous program";
    }
    if (updated && c.releaseHasModule) {
      EXPECT_EQ(u.mode(install_names::desktopModule), 0644u);
    }
    EXPECT_EQ(u.log().find("FAILED") == std::string::npos, updated) << u.log();
    // The log mentions the lack of a module just when the update takes one away: in the second
    // case, where the old program had a module and the release brings none.
    bool saysNone = u.log().find("the release has no tavro-desktop.so") != std::string::npos;
    EXPECT_EQ(saysNone, c.hadModule && !c.releaseHasModule) << u.log();
  }
  // the next start clears what the update put aside
  UpdaterRig u;
  // There is no marker and no archive here, so nothing can be handed back and the two files that
  // were put aside are plain leftovers.
  put(u.root / aside, oldModule);
  put(u.root / install_names::oldProgram, oldProgram);
  EXPECT_FALSE(removeUpdateLeftovers(newPaths(u.root)));
  EXPECT_FALSE(fs::exists(u.root / aside));
  EXPECT_FALSE(fs::exists(u.root / install_names::oldProgram));
}

TEST(Updater, ARootWithoutTheProgramIsUpdatedAndTheProgramWritten) {
  UpdaterRig u;
  fs::remove(u.root / install_names::program);
  u.pack(release());
  u.markStarted();
  u.run();
  EXPECT_EQ(get(u.root / install_names::program), newProgram);
  EXPECT_EQ(u.mode(install_names::program), 0755u);
  // There was no program to put aside, so no old one may appear; an empty file here would pass for
  // a way back.
  EXPECT_FALSE(fs::exists(u.root / install_names::oldProgram));
  EXPECT_NE(u.log().find(" done\n"), std::string::npos) << u.log();
  EXPECT_TRUE(u.boxes.boxes().empty());
}

TEST(Updater, AProgramThatStaysBusyForThirtyTriesChangesNothing) {
  UpdaterRig u;
  u.pack(release());
  u.markStarted();
  // Putting the program aside is the first change to the installation. While it fails nothing else
  // is written, so there is nothing to undo.
  u.files.keepFails = true;
  u.run();
  EXPECT_EQ(get(u.root / install_names::program), oldProgram);
  EXPECT_FALSE(fs::exists(u.root / install_names::oldProgram));
  EXPECT_FALSE(fs::exists(u.root / "config/versions.env"));
  // Thirty tries at one-second pauses make 29 s.
  EXPECT_EQ(u.clock.slept(), std::chrono::seconds(29)) << "a pause after each failure but the last";
  EXPECT_FALSE(readUpdateMarker(newPaths(u.root)));
  EXPECT_NE(u.log().find("FAILED: Tavro-Studio is busy: Text file busy\n"), std::string::npos) << u.log();
  ASSERT_EQ(u.boxes.boxes().size(), 1u);
  EXPECT_EQ(u.boxes.boxes()[0].text.rfind("Tavro-Studio is busy: Text file busy\n\nThe program will start", 0), 0u)
      << u.boxes.boxes()[0].text;
  ASSERT_EQ(u.started.size(), 1u);
}

TEST(Updater, AnArchiveMissingOrNoZipIsTheBoxsErrorAndTheLauncherRestarts) {
  for (bool missing : {true, false}) {
    UpdaterRig u;
    // One pass has no file at all and the other a file that is not a zip. Both must fail before
    // the program is put aside, which the missing old program below confirms.
    if (!missing) put(u.archive, "not a zip at all");
    u.run();
    EXPECT_EQ(get(u.root / install_names::program), oldProgram) << missing;
    EXPECT_FALSE(fs::exists(u.root / install_names::oldProgram)) << missing;
    EXPECT_NE(u.log().find("FAILED: "), std::string::npos) << u.log();
    ASSERT_EQ(u.boxes.boxes().size(), 1u) << missing;
    EXPECT_NE(u.boxes.boxes()[0].text.find(u.archive.string()), std::string::npos)
        << "the open error names the archive: " << u.boxes.boxes()[0].text;
    ASSERT_EQ(u.started.size(), 1u) << missing;
    EXPECT_EQ(u.started[0], std::vector<std::string>{(u.root / install_names::program).string()});
  }
}

TEST(Updater, ANewProgramThatCannotBeStartedIsReplacedByThePreviousOne) {
  UpdaterRig u;
  u.pack(release());
  u.env.start = [&u](const std::vector<std::string>& argv, const std::string&) {
    u.started.push_back(argv);
    // The first start, that of the new program, gives an error and pid 0; the second, that of the
    // previous one, works. With no process behind the first start there is nothing to end, so
    // ended stays empty.
    if (u.started.size() == 1) return Result<int>{0, Error::make("Exec format error")};
    return Result<int>{2002, {}};
  };
  u.run();
  EXPECT_EQ(get(u.root / install_names::program), oldProgram);
  EXPECT_EQ(u.mode(install_names::program), 0755u);
  EXPECT_EQ(u.started.size(), 2u) << "the new one, then the previous one";
  std::string log = u.log();
  EXPECT_NE(log.find(" restart: Exec format error\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" FAILED: Exec format error\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(" done\n"), std::string::npos) << log;
  EXPECT_TRUE(u.ended.empty());
}

TEST(Updater, AnArchiveThatIsNotTheOneTheLauncherCheckedChangesNothing) {
  UpdaterRig u;
  u.pack(release());
  Paths p = newPaths(u.root);
  // The digest is wrong on purpose, as if the file had been exchanged between the launcher's check
  // and the updater's run. The updater hashes the archive itself before it changes anything.
  writeUpdateMarker(p, {u.archive.string(), std::string(64, 'a'), 1, ""});
  u.run();
  EXPECT_EQ(get(u.root / install_names::program), oldProgram);
  EXPECT_FALSE(fs::exists(u.root / "config/versions.env"));
  EXPECT_FALSE(fs::exists(u.root / install_names::oldProgram));
  EXPECT_FALSE(readUpdateMarker(p));
  std::string log = u.log();
  EXPECT_NE(log.find("FAILED: the update archive is not the one that was checked: sha256 " + fileSHA256(u.archive).value +
                     " instead of " + std::string(64, 'a')),
            std::string::npos)
      << log;
  EXPECT_EQ(u.started.size(), 1u);

  // the digest the launcher wrote, in either letter case, is this archive's
  UpdaterRig v;
  v.pack(release());
  std::string sum = fileSHA256(v.archive).value;
  // toupper is undefined for negative values, so the character goes through unsigned char first.
  for (auto& c : sum) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The version is empty and the update is still installed: that field matters to
  // removeUpdateLeftovers when it decides on an interrupted update, not to an updater that was
  // started directly.
  writeUpdateMarker(newPaths(v.root), {v.archive.string(), sum, 1, ""});
  v.run();
  EXPECT_EQ(get(v.root / install_names::program), newProgram) << v.log();
}

TEST(Updater, TheProgramIsAlwaysExecutableAndLinksAreNeverWritten) {
  UpdaterRig u;
  // The last field of an entry, where given, is the target of a symbolic link. The two links point
  // outside the root and must not be created, nor be written as ordinary files in their place.
  u.pack({{install_names::program, newProgram, 0644},
          {"VERSION", "9.9\n"},
          {"comfyui/escape", "", 0777, false, "/etc/passwd"},
          {"config/versions.env", "", 0644, false, "../../outside"}});
  u.run();
  EXPECT_EQ(get(u.root / install_names::program), newProgram);
  EXPECT_EQ(u.mode(install_names::program), 0755u) << "an archive without unix modes must not leave it unstartable";
  EXPECT_EQ(fs::symlink_status(u.root / "comfyui/escape").type(), fs::file_type::not_found);
  EXPECT_EQ(fs::symlink_status(u.root / "config/versions.env").type(), fs::file_type::not_found);
  EXPECT_NE(u.log().find("skip \"comfyui/escape\": a link"), std::string::npos) << u.log();
  // The program and VERSION make two; the skipped links are not counted.
  EXPECT_NE(u.log().find(" extracted 2 files\n"), std::string::npos) << u.log();

  // a program that is a link is no program
  UpdaterRig v;
  // The entry has the right name but is a link, so it does not count and the archive is refused as
  // one without a program.
  v.pack({{install_names::program, "", 0755, false, "/bin/sh"}, {"VERSION", "9.9\n"}});
  v.run();
  EXPECT_EQ(get(v.root / install_names::program), oldProgram);
  EXPECT_EQ(fs::symlink_status(v.root / install_names::program).type(), fs::file_type::regular);
  EXPECT_NE(v.log().find("FAILED: the update archive holds no Tavro-Studio program"), std::string::npos) << v.log();
}

// Either would write below the working folder (an empty one renames the program found there).
TEST(Updater, ARootThatIsNotAFullPathIsRefusedTouchingNothing) {
  for (bool empty : {true, false}) {
    UpdaterRig u;
    u.pack(release());
    // The relative name is built from the temporary folder's own name, so it is not likely to
    // exist in the working folder already.
    std::string root = empty ? "" : u.dir.path.filename().string() + "-relative";  // no leftover of a run before
    // The working folder may hold such files from elsewhere, so the test notes their state first
    // and checks that it stays the same, not that they are absent.
    bool logHere = fs::exists("data/logs/update.log"), oldHere = fs::exists(install_names::oldProgram);
    runUpdater({"--apply-update", u.archive.string(), "--root", root, "--wait", "77"}, u.env);
    EXPECT_TRUE(u.started.empty()) << root;
    EXPECT_TRUE(u.waitedForTheLauncher.empty()) << root;
    if (!empty) {
      EXPECT_FALSE(fs::exists(root)) << root;
    }
    EXPECT_EQ(fs::exists("data/logs/update.log"), logHere) << root;
    EXPECT_EQ(fs::exists(install_names::oldProgram), oldHere) << root;
    EXPECT_EQ(u.files.steps, 0) << root;
    ASSERT_EQ(u.boxes.boxes().size(), 1u) << root;
    EXPECT_EQ(u.boxes.boxes()[0].title, "Tavro Studio: update not installed");
    // The text ends here, without the promise that the previous version will start: with no usable
    // root there is no program to start, and started stays empty.
    EXPECT_EQ(u.boxes.boxes()[0].text, "the installation folder is not given as a full path: \"" + root + "\"");
  }
}

// A start while the updater replaces the files hands nothing back and clears nothing; a second
// updater leaves the update to the first; the launcher it restarts clears data/updates as usual.
TEST(Updater, OneUpdaterAtATimeAndNoStartClearsWhatItWorksWith) {
  UpdaterRig u;
  u.pack(release());
  u.markStarted();
  Paths p = newPaths(u.root);
  FaultyFiles secondFiles;
  std::vector<std::vector<std::string>> secondStarted;
  bool during = false;
  u.files.onStep = [&](int step) {
    // The rest of the hook depends on step 6 coming after the program was put aside and before the
    // update is finished. If steps are added or taken away at the beginning, check that this
    // number still falls in between.
    if (step != 6 || during) return;  // the previous program is put aside, files are being written
    during = true;
    EXPECT_FALSE(removeUpdateLeftovers(p));
    EXPECT_TRUE(fs::exists(u.archive));
    EXPECT_TRUE(readUpdateMarker(p));
    EXPECT_EQ(get(u.root / install_names::oldProgram), oldProgram);
    // The copy shares clock, boxes and processes with the first updater but has its own file layer
    // and start function, so anything the second one did would show up separately. Pid 78 counts
    // as ended at once, so what stops it is the first updater and not the wait.
    UpdaterEnv second = u.env;
    second.files = &secondFiles;
    second.start = [&](const std::vector<std::string>& argv, const std::string&) {
      secondStarted.push_back(argv);
      return Result<int>{3003, {}};
    };
    runUpdater({"--apply-update", u.archive.string(), "--root", u.root.string(), "--wait", "78"}, second);
    EXPECT_EQ(secondFiles.steps, 0);
    EXPECT_TRUE(secondStarted.empty());
  };
  // Copied before it is replaced, because the new function calls the old one; calling u.env.start
  // from inside would recurse without end.
  auto start = u.env.start;
  u.env.start = [&](const std::vector<std::string>& argv, const std::string& wd) {
    // The same call that cleared nothing during the update now has to clear everything. So the
    // updater must have given up its hold on the folder and removed the marker before it starts
    // the launcher, not after.
    EXPECT_FALSE(removeUpdateLeftovers(p));  // the restarted launcher's first steps
    EXPECT_FALSE(fs::exists(u.root / install_names::oldProgram));
    EXPECT_FALSE(fs::exists(u.root / install_names::updatesDir / "tavro-studio-9.9.zip"));
    return start(argv, wd);
  };
  u.run();
  // Without this check the test would also pass if step 6 were never reached and the hook had
  // checked nothing.
  EXPECT_TRUE(during);
  EXPECT_EQ(get(u.root / install_names::program), newProgram);
  EXPECT_NE(u.log().find(" another updater is at work on this folder: the update is left to it\n"), std::string::npos)
      << u.log();
  EXPECT_NE(u.log().find(" done\n"), std::string::npos) << u.log();
}

TEST(Updater, AnUpdaterThatDiesBeforeItBeginsIsHandedBackOnlyAFewTimes) {
  UpdaterRig u;
  u.pack(release());
  u.markStarted();
  Paths p = newPaths(u.root);
  int handedBack = 0;
  // each start hands the update back, and each updater dies before it changes anything
  for (int start = 0; start < 10 && removeUpdateLeftovers(p); ++start) ++handedBack;
  EXPECT_EQ(handedBack, maxUpdateTries - 1);
  EXPECT_FALSE(readUpdateMarker(p));
  EXPECT_FALSE(fs::exists(u.archive));
  EXPECT_EQ(get(u.root / install_names::program), oldProgram);
}

TEST(UpdateLeftovers, TheNextStartRemovesTheFilesOfDataUpdatesAndThePreviousProgram) {
  UpdaterRig u;
  fs::path updates = u.root / install_names::updatesDir;
  put(u.root / install_names::updater, "the updater's copy");
  // No marker is written, so this zip belongs to no update that could be finished and is cleared
  // with the rest.
  put(updates / "tavro-studio-9.9.zip", "zip");
  put(updates / "kept/inner.txt", "x");
  fs::create_directories(updates / "empty");
  put(u.root / install_names::oldProgram, "previous");
  EXPECT_FALSE(removeUpdateLeftovers(newPaths(u.root)));
  EXPECT_FALSE(fs::exists(u.root / install_names::updater));
  EXPECT_FALSE(fs::exists(updates / "tavro-studio-9.9.zip"));
  EXPECT_FALSE(fs::exists(updates / "empty"));
  EXPECT_EQ(get(updates / "kept/inner.txt"), "x") << "a folder that still holds files stays";
  EXPECT_FALSE(fs::exists(u.root / install_names::oldProgram));
  EXPECT_EQ(get(u.root / install_names::program), oldProgram);
  EXPECT_EQ(get(u.root / "data/chat.db"), "chats");
}

TEST(UpdateLeftovers, AnUpdatesFolderThatIsALinkIsNeverEmptiedThroughIt) {
  UpdaterRig u;
  fs::path elsewhere = u.root.parent_path() / (u.root.filename().string() + "-elsewhere");
  put(elsewhere / "photo.jpg", "the user's");
  fs::path updates = u.root / install_names::updatesDir;
  // The link can only be created where nothing exists, so a folder of that name has to go first.
  fs::remove_all(updates);
  fs::create_directories(updates.parent_path());
  fs::create_directory_symlink(elsewhere, updates);
  // Emptying the folder through the link would delete files that lie outside the installation.
  EXPECT_FALSE(removeUpdateLeftovers(newPaths(u.root)));
  EXPECT_EQ(get(elsewhere / "photo.jpg"), "the user's");
  fs::remove_all(elsewhere);
}

// What main hands the updater: a desktop form of the boxes, made from the form that logs them.
TEST(Updater, TheCallersBoxesShowTheFailureAndUpdateLogKeepsIt) {
  // the boxes are counted here: the updater frees its dialogs before it returns
  std::vector<std::string> shown;
  // Wraps the logging form it is given and passes the calls on, so a box is both shown and written
  // to update.log. An override that did not forward would lose its box from the log.
  struct Desktop final : platform::Dialogs {
    std::unique_ptr<platform::Dialogs> also;
    std::vector<std::string>* shown = nullptr;
    void showError(const std::string& t, const std::string& x) override { also->showError(t, x); }
    void showErrorWait(const std::string& t, const std::string& x) override {
      // Only the waiting error box is counted, the one the updater uses to report a failed update.
      shown->push_back(t);
      also->showErrorWait(t, x);
    }
    void showInfo(const std::string& t, const std::string& x) override { also->showInfo(t, x); }
    bool confirm(const std::string& t, const std::string& x) override { return also->confirm(t, x); }
    platform::Button ask(const std::string& t, const std::string& x, platform::Buttons b, platform::Icon i,
                         platform::Button d) override {
      return also->ask(t, x, b, i, d);
    }
  };
  UpdaterRig u;  // no archive: the update fails at once and the program here starts again
  int made = 0;
  // This form of runUpdater takes no UpdaterEnv, just a function that turns the logging boxes into
  // the caller's. No --wait is given, so there is no launcher to wait for.
  runUpdater({"--apply-update", u.archive.string(), "--root", u.root.string()},
             [&made, &shown](std::unique_ptr<platform::Dialogs> logged) {
               auto d = std::make_unique<Desktop>();
               // Ownership passes to the wrapper, so the logging form lives as long as the box
               // object that the updater holds.
               d->also = std::move(logged);
               d->shown = &shown;
               ++made;
               return std::unique_ptr<platform::Dialogs>(std::move(d));
             });
  hwtest::english(true);  // the updater chose the system's language
  ASSERT_EQ(made, 1);
  EXPECT_EQ(shown.size(), 1u);
  std::string log = u.log();
  EXPECT_NE(log.find(" FAILED: "), std::string::npos) << log;
  EXPECT_NE(log.find(" box: "), std::string::npos) << "the logged form still has the box: " << log;
}
