/*
 * Runs the real install into temporary folders and reads back what it left: files and modes, the
 * registration entry, the shortcuts, the messages of failures. A Machine carries the payload, a
 * zip held in memory, and records the waits between retries and the launchers marked as trusted.
 * Many tests install once, change the folder or the payload and install again, since a second run
 * over the same folder is an update. The user's files and whatever lies outside the folder must
 * come through unchanged.
 */
#include <gtest/gtest.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include "support.hpp"
#include "tavro/platform/desktop_entry.hpp"
#include "tavro/platform/desktop_trust.hpp"
#include "tavro/testing/entry_names.hpp"
#include "uninstall.hpp"

using namespace tavro::setup;
using namespace setup_test;

// Permission bits without setuid, setgid and sticky, following links. A path that cannot be read
// gives 0, so a missing file fails a comparison with a real mode.
static unsigned modeOf(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// A folder the user picked that holds other things: the user's folders keep their modes (setgid
// included), and so does the folder itself. A data folder there is the installation's only when
// an installation was there before (its VERSION): in a folder of the user's it is the user's own.
TEST(Install, TheRightsReachOnlyTheInstallationsOwnFolders) {
  for (bool installedBefore : {false, true}) {
    SCOPED_TRACE(installedBefore ? "an installation there before" : "the user's own folder");
    Machine m;
    fs::path d = m.dir("Tavro-Studio");
    for (auto* f : {"data/logs", "photos/2026", "shared"}) fs::create_directories(d / f);
    put(d / "notes.txt", "mine");
    if (installedBefore) put(d / "VERSION", "0.9");
    // Set by chmod, because the modes create_directories gives depend on the umask. From this 0755
    // start, data and data/logs must drop to 0700 when VERSION was there and stay 0755 when it was
    // not.
    for (auto* f : {"", "data", "data/logs", "photos", "photos/2026"}) ::chmod((d / f).c_str(), 0755);
    ::chmod((d / "shared").c_str(), 02775);
    auto err = install(m.env, d, false, [](size_t, size_t, const std::string&) {});
    ASSERT_FALSE(err) << err.message();
    struct stat st;
    // modeOf would cut the setgid bit off, so this folder is read with the wider mask 07777.
    ASSERT_EQ(::stat((d / "shared").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02775u);
    for (auto* f : {"", "photos", "photos/2026"}) EXPECT_EQ(modeOf(d / f), 0755u) << f;
    for (auto* f : {"data", "data/logs"}) EXPECT_EQ(modeOf(d / f), installedBefore ? 0700u : 0755u) << f;
  }
}

TEST(Install, WritesTheArchiveTheUninstallerTheEntryAndTheShortcuts) {
  Machine m;
  fs::path d = m.dir();
  // The progress calls are kept for comparison. Seven entries give eight calls: 0 to 6 with the
  // entry's name, then a closing one with index equal to count and no name.
  std::vector<std::tuple<size_t, size_t, std::string>> calls;
  auto err = install(m.env, d, true, [&](size_t i, size_t n, const std::string& name) { calls.emplace_back(i, n, name); });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(text(d / "VERSION"), "1");
  EXPECT_EQ(text(d / "config/catalog.json"), "{\"v\":1}") << "\"\\\" names are folders";
  EXPECT_EQ(modeOf(d / "Tavro-Studio"), 0755u);
  EXPECT_EQ(modeOf(d / "README.md"), 0644u);
  EXPECT_EQ(modeOf(d), 0700u) << "owner-only folder";
  EXPECT_EQ(text(d / "uninstall"), text(m.env.selfExe));
  EXPECT_EQ(modeOf(d / "uninstall"), 0755u);
  EXPECT_FALSE(present(d / ".write-test"));
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls[0], std::make_tuple(size_t(0), size_t(7), std::string("Tavro-Studio")));
  EXPECT_EQ(calls[3], std::make_tuple(size_t(3), size_t(7), std::string("config/catalog.json"))) << "the reader gives \"/\"";
  EXPECT_EQ(calls[7], std::make_tuple(size_t(7), size_t(7), std::string()));

  // the twelve values
  std::string un = (d / "uninstall").string();
  // Eleven values; the twelfth, EstimatedSize, is worked out from the payload below. The
  // uninstaller's path is quoted in both commands, so a folder with spaces in its name still gives
  // one program path.
  std::map<std::string, std::string> want = {
      {"DisplayName", "Tavro Studio"},
      {"DisplayVersion", "1.0.46"},
      {"Publisher", "Quenor"},
      {"URLInfoAbout", ""},
      {"InstallLocation", d.string()},
      {"DisplayIcon", (d / "Tavro-Studio").string()},
      {"InstallDate", "20261216"},
      {"UninstallString", "\"" + un + "\" --uninstall"},
      {"QuietUninstallString", "\"" + un + "\" --uninstall --quiet"},
      {"NoModify", "1"},
      {"NoRepair", "1"},
  };
  for (auto& [k, v] : want) EXPECT_EQ(entryValue(m.env, k), v) << k;
  // The size is the unpacked bytes of the archive's entries in whole KiB, rounded down, so 2047
  // bytes would give 1. The uninstaller copied beside them is not counted.
  uint64_t total = 0;
  for (auto& e : sampleEntries()) total += e.data.size();
  EXPECT_EQ(entryValue(m.env, "EstimatedSize"), std::to_string(total / 1024));
  EXPECT_EQ(installed(m.env), d.string());

  for (const fs::path& link : {m.env.menuShortcut(), m.env.desktopShortcut()}) {
    EXPECT_EQ(tavro::platform::desktopExecProgram(tavro::platform::desktopEntryValue(link, "Exec")),
              (d / "Tavro-Studio").string())
        << link;
    EXPECT_EQ(tavro::platform::desktopEntryValue(link, "Path"), d.string());
    EXPECT_EQ(tavro::platform::desktopEntryValue(link, "Icon"), "tavro-studio");
  }
  EXPECT_EQ(modeOf(m.env.desktopShortcut()), 0755u) << "a desktop launcher is trusted when executable";
  EXPECT_EQ(m.trusted, (std::vector<fs::path>{m.env.desktopShortcut()})) << "and marked so; the menu's needs no mark";
}

// A user file that is there is kept and an absent one is written, so config/printers.json arrives
// with the first install and is left alone by the second. A file the archive does not name, such
// as leftover.txt, stays too.
TEST(Install, AnUpdateKeepsTheUsersFilesAndCountsOnlyWhatItWrote) {
  Machine m;
  fs::path d = m.dir();
  ASSERT_FALSE(install(m.env, d, false, noProgress));
  EXPECT_FALSE(present(m.env.desktopShortcut())) << "no desktop shortcut unless asked";
  EXPECT_TRUE(m.trusted.empty());
  EXPECT_EQ(text(d / "config/printers.json"), "[\"shipped\"]") << "a missing user file is written";
  put(d / "config/printers.json", "[\"mine\"]");
  put(d / "config/settings.env", "MINE=1\n");
  put(d / "data/chats.db", "chats");
  put(d / "runtime/state.json", "{}");
  put(d / "leftover.txt", "not in the archive");
  auto entries = sampleEntries("2");
  entries.push_back({"config/settings.env", "SHIPPED=1\n"});
  entries.push_back({"data/chats.db", "shipped"});
  entries.push_back({"Runtime/State.json", "shipped"});
  m.setPayload(entries);
  ASSERT_FALSE(install(m.env, d, false, noProgress));
  EXPECT_EQ(text(d / "config/printers.json"), "[\"mine\"]");
  EXPECT_EQ(text(d / "config/settings.env"), "MINE=1\n");
  EXPECT_EQ(text(d / "data/chats.db"), "chats");
  EXPECT_EQ(text(d / "runtime/state.json"), "{}");
  EXPECT_EQ(text(d / "leftover.txt"), "not in the archive");
  EXPECT_EQ(text(d / "config/catalog.json"), "{\"v\":2}");
  EXPECT_EQ(text(d / "Tavro-Studio"), "#!/bin/sh\necho 2\n");
  // Bytes written in this run count, not the folder's size. printers.json was kept, so it is left
  // out, as are the shipped settings.env and chats.db; Runtime/State.json was written and adds its
  // 7 bytes.
  uint64_t total = 0;
  for (auto& e : sampleEntries("2"))
    if (e.name != "config/printers.json") total += e.data.size();
  total += std::string("shipped").size();  // Runtime/State.json: another name on this file system
  EXPECT_EQ(entryValue(m.env, "EstimatedSize"), std::to_string(total / 1024));
}

// A refused name is skipped and the install still succeeds. Backslashes count as slashes, so
// ..\escape2 is caught like ../escape, and a..b is refused although it would stay inside. Of
// //etc/x one slash is dropped, and what is left still begins with one.
TEST(Install, NamesThatLeaveTheFolderAreNeverWritten) {
  Machine m;
  fs::path d = m.dir("inst");
  m.setPayload({{"Tavro-Studio", "p", true},
                {"../escape", "x"},
                {"..\\escape2", "x"},
                {"a..b", "x"},
                {"/VERSION", "v"},
                {"//etc/x", "x"},
                {"emptydir/", "", false, true}});
  ASSERT_FALSE(install(m.env, d, false, noProgress));
  EXPECT_EQ(text(d / "VERSION"), "v") << "one leading slash is dropped";
  EXPECT_FALSE(present(m.tmp / "escape"));
  EXPECT_FALSE(present(m.tmp / "escape2"));
  EXPECT_FALSE(present(d / "a..b"));
  EXPECT_FALSE(present(d / "etc/x"));
  EXPECT_TRUE(fs::is_directory(d / "emptydir")) << "a folder entry makes the folder";
  EXPECT_EQ(entryValue(m.env, "EstimatedSize"), "0");
}

// The archive holding every spelling of the user's files, as a broken or hostile release might.
static std::vector<ZipEntry> everySpelling() {
  // The odd spellings follow the normal entries and share one text, so a file that came from one
  // of them can be found by its content. Cases with an empty stored name are left out.
  auto entries = sampleEntries("2");
  for (const auto& c : tavro::testing::entryNameCases)
    if (*c.stored) entries.push_back({c.stored, "FROM THE ARCHIVE"});
  return entries;
}

TEST(Install, NoSpellingOfAUsersFileGetsPastTheList) {
  Machine m;
  fs::path d = m.dir();
  ASSERT_FALSE(install(m.env, d, false, noProgress));
  for (const auto& f : tavro::testing::userFiles) put(d / f.name, f.data);
  m.setPayload(everySpelling());
  auto err = install(m.env, d, false, noProgress);
  ASSERT_FALSE(err) << err.message();
  for (const auto& f : tavro::testing::userFiles) EXPECT_EQ(text(d / f.name), f.data) << f.name;
  // a name that is no user's is written where it points; a refused one ("." included) nowhere
  std::vector<std::string> fromArchive;
  // Three names may carry the marker. VERSION does because a later entry overwrites the normal
  // one; Config/Settings.env is another file than config/settings.env on a file system that tells
  // case apart.
  for (auto& e : fs::recursive_directory_iterator(d))
    if (e.is_regular_file() && text(e.path()) == "FROM THE ARCHIVE")
      fromArchive.push_back(e.path().lexically_relative(d).string());
  std::sort(fromArchive.begin(), fromArchive.end());
  EXPECT_EQ(fromArchive, (std::vector<std::string>{"Config/Settings.env", "VERSION", "config/versions.env"}));
  std::vector<std::string> beside;
  // These four names belong to the Machine and the install folder; a fifth would be an entry that
  // climbed out of inst.
  for (auto& e : fs::directory_iterator(m.tmp.path)) beside.push_back(e.path().filename().string());
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{"Tavro-Studio-Setup", "home", "inst", "tmp"})) << "written outside";
  EXPECT_FALSE(present(d / "etc"));
}

// An update cut short before a reinstall would be taken up by the next start, over the new files.
TEST(Install, ClearsAnUpdateLeftHalfDone) {
  // data/updates goes as a whole, marker and old release together, while the rest of data stays:
  // chat.db keeps its text.
  Machine m;
  fs::path d = m.dir();
  ASSERT_FALSE(install(m.env, d, false, noProgress));
  put(d / "data/updates/applying.json", "{\"archive\":\"x\"}");
  put(d / "data/updates/tavro-studio-1.0.47.zip", "old release");
  put(d / "data/chat.db", "chats");
  fs::path elsewhere = m.tmp / "elsewhere";
  put(elsewhere / "keep.txt", "not the installation's");
  ASSERT_FALSE(install(m.env, d, false, noProgress));
  EXPECT_FALSE(present(d / "data/updates"));
  EXPECT_EQ(text(d / "data/chat.db"), "chats");
  // a link there is removed as a link, never followed
  fs::create_symlink(elsewhere, d / "data/updates");
  // The link now stands where the folder was. Had the removal gone through it, keep.txt in
  // elsewhere would be gone.
  ASSERT_FALSE(install(m.env, d, false, noProgress));
  EXPECT_FALSE(present(d / "data/updates"));
  EXPECT_EQ(text(elsewhere / "keep.txt"), "not the installation's");
}

TEST(Install, RunAsTheFoldersUninstallerItDoesNotCopyItself) {
  Machine m;
  fs::path d = m.dir();
  ASSERT_FALSE(install(m.env, d, false, noProgress));
  // The running program and the file to be written are now the same path. The copy has to be
  // skipped: the text stays, and no uninstall.new is left beside it.
  m.env.selfExe = d / "uninstall";
  put(d / "uninstall", "the uninstaller itself");
  ASSERT_FALSE(install(m.env, d, false, noProgress));
  EXPECT_EQ(text(d / "uninstall"), "the uninstaller itself");
  EXPECT_FALSE(present(d / "uninstall.new"));
}

TEST(Install, AFileThatCannotBeReplacedGetsTenTriesThenFailsWithItsName) {
  Machine m;
  fs::path d = m.dir();
  fs::create_directories(d / "config/catalog.json/inside");  // a folder where the file goes: the rename fails
  auto err = install(m.env, d, false, noProgress);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("config/catalog.json: rename ", 0), 0u) << err.message();
  // Ten tries have nine waits between them, 9 x 500 ms or 4.5 seconds in all.
  EXPECT_EQ(m.sleeps.size(), 9u);
  for (auto s : m.sleeps) EXPECT_EQ(s, std::chrono::milliseconds(500));
  EXPECT_TRUE(present(d / "config/catalog.json.new")) << "a failed rename leaves the .new file";
  EXPECT_TRUE(present(d / "Tavro-Studio")) << "nothing is rolled back";
  EXPECT_EQ(entryValue(m.env, "InstallLocation"), "") << "the entry step was never reached";
}

// A file standing where a parent folder is needed stops the folder step; a payload that is no zip
// stops the reading of the archive. The start of the message tells which it was.
TEST(Install, FailuresNameTheirStep) {
  Machine m;
  put(m.tmp / "file", "x");
  EXPECT_EQ(install(m.env, m.tmp / "file/sub", false, noProgress).message().rfind("could not create folder " +
                                                                                   (m.tmp / "file/sub").string(), 0),
            0u);
  m.zip = "not a zip";
  m.env.payload = m.zip;
  EXPECT_EQ(install(m.env, m.dir(), false, noProgress).message().rfind("installer is corrupted: ", 0), 0u);
}

TEST(Install, ACorruptedEntryIsRefusedByItsChecksum) {
  Machine m;
  std::string zip = makeZip({{"Tavro-Studio", std::string(4000, 'a'), true}, {"VERSION", "1"}});
  // flip a byte of the first entry's data, stored right after its local header
  std::string corrupted = zip;
  auto u16 = [&](size_t at) { return size_t(uint8_t(zip[at])) | size_t(uint8_t(zip[at + 1])) << 8; };
  // A local header has 30 fixed bytes, then the name and an extra field, whose lengths are at
  // offsets 26 and 28, low byte first. With the 12 characters of Tavro-Studio and no extra field
  // the data starts at 42, and the byte changed is 47.
  size_t data = 30 + u16(26) + u16(28);
  corrupted[data + 5] = static_cast<char>(corrupted[data + 5] ^ 0x55);
  m.zip = corrupted;
  m.env.payload = m.zip;
  auto err = install(m.env, m.dir(), false, noProgress);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("Tavro-Studio: ", 0), 0u) << err.message();
  EXPECT_FALSE(present(m.dir() / "Tavro-Studio"));
}

// A link inside the installation leads out of it: nothing is written through one.
TEST(Install, ALinkInTheFolderIsNeverWrittenThrough) {
  // In the second case the link is two levels above the file, so checking the file's own parent is
  // not enough: openwebui itself has to be looked at. The message names the file that failed, then
  // the link that stopped it.
  struct Case {
    std::string link, failing;
  } cases[] = {{"config", "config/catalog.json"}, {"openwebui", "openwebui/tools/tavro_images.py"}};
  for (const auto& c : cases) {
    Machine m;
    fs::path d = m.dir(), outside = m.tmp / "outside";
    ASSERT_FALSE(install(m.env, d, false, noProgress));
    put(outside / "mine.txt", "mine");
    fs::remove_all(d / c.link);
    fs::create_symlink(outside, d / c.link);
    auto err = install(m.env, d, false, noProgress);
    ASSERT_TRUE(err) << c.link;
    EXPECT_EQ(err.message(), c.failing + ": " + (d / c.link).string() +
                                 " is a link, and the installer does not write through links");
    std::vector<std::string> there;
    // Recursive, so a tools folder made through the openwebui link would show as well.
    for (auto& e : fs::recursive_directory_iterator(outside)) there.push_back(e.path().lexically_relative(outside));
    EXPECT_EQ(there, (std::vector<std::string>{"mine.txt"})) << c.link;
    EXPECT_TRUE(m.sleeps.empty()) << "refused at once, not retried";
  }
}

// "/" itself is left to the folder tables: a fault here must not reach the machine's root.
TEST(Install, NeverIntoARootOrTheHomeFolder) {
  Machine m;
  fs::create_directories(m.tmp / "mnt");
  m.mountPoints = {(m.tmp / "mnt").string()};
  fs::create_symlink(m.env.home, m.tmp / "home-link");
  // Read beforehand, since install changes the rights of a folder it makes its own; the refusal
  // must come before that step.
  unsigned homeMode = modeOf(m.env.home);
  struct Case {
    fs::path dir;
    std::string why;
  } cases[] = {{m.tmp / "mnt", (m.tmp / "mnt").string() + " is the root of a file system"},
               {m.env.home, m.env.home.string() + " is the home folder"},
               {m.tmp / "home-link", (m.tmp / "home-link").string() + " is the home folder"}};
  for (const auto& c : cases) {
    auto err = install(m.env, c.dir, false, noProgress);
    EXPECT_EQ(err.message(), "cannot install here: " + c.why);
  }
  EXPECT_EQ(modeOf(m.env.home), homeMode) << "the home folder's rights are untouched";
  EXPECT_FALSE(present(m.env.home / "Tavro-Studio"));
  EXPECT_FALSE(present(m.tmp / "mnt/Tavro-Studio"));
  EXPECT_FALSE(present(m.env.entryFile()));
}

// Where the session keeps no metadata (no GVfs) the mark cannot be set: then it says so.
TEST(Install, TheTrustMarkIsReportedAsTheDesktopWillReadIt) {
  tavro::testing::TempDir t;
  fs::path f = t / "tavro-studio.desktop";
  put(f, "[Desktop Entry]\n");
  // The session decides whether the mark can be set, so neither outcome is demanded: the return
  // value has to match what GIO reads back. A failed query gives a null info, which counts as
  // unmarked.
  bool set = tavro::platform::markLauncherTrusted(f);
  GFile* g = g_file_new_for_path(f.c_str());
  GFileInfo* info = g_file_query_info(g, "metadata::trusted", G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  const char* v = info ? g_file_info_get_attribute_string(info, "metadata::trusted") : nullptr;
  // v points into info, so it is compared before info is released.
  EXPECT_EQ(set, v != nullptr && std::string(v) == "true");
  if (info) g_object_unref(info);
  g_object_unref(g);
  EXPECT_EQ(text(f), "[Desktop Entry]\n") << "the file itself is untouched";
}
