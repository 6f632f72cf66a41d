/*
 * Checks removal at each of its stages, from the list of names to the questions the user sees.
 * uninstallStart asks, copies the uninstaller to the temporary folder and starts that copy with
 * --uninstall-run; uninstallRun checks the folder it is given and calls uninstall, which removes
 * what ownedPaths lists. That list comes from the names in the archive plus fixed ones, and the
 * user's files and data join it only when nothing is to be kept. Tests compare the folder tree
 * before and after. install and uninstall return an error that is true on failure, so ASSERT_FALSE
 * means success.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "support.hpp"
#include "tavro/i18n.hpp"
#include "tavro/platform/autostart.hpp"
#include "tavro/testing/entry_names.hpp"
#include "uninstall.hpp"

using namespace tavro::setup;
using namespace setup_test;
using tavro::platform::Button;
using tavro::platform::HeadlessDialogs;

namespace {

// Every path below dir, links shown as links, sorted.
std::vector<std::string> tree(const fs::path& dir) {
  // A missing folder gives an empty list, and the walk stops at the first error with the names
  // found so far. Links inside are listed, as in "link@", but not entered.
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return out;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().lexically_relative(dir).string() + (it->is_symlink() ? "@" : ""));
  // Directory order is unspecified, so the list is sorted to compare with fixed ones; upper case
  // comes before lower case.
  std::sort(out.begin(), out.end());
  return out;
}

// An installation that the user has used: settings, data, runtime, a file of a later version.
fs::path usedInstallation(Machine& m, const std::string& name = "inst") {
  fs::path d = m.dir(name);
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so do not
  // compile in a function that returns a path.
  EXPECT_FALSE(install(m.env, d, true, noProgress));
  put(d / "config/settings.env", "MINE=1\n");
  put(d / "config/system_prompt.local.md", "mine");
  put(d / "data/logs/launcher.log", "log");
  put(d / "data/models/a.gguf", "model");
  put(d / "runtime/state.json", "{}");
  // No archive entry has this name: it goes because the removal list adds fixed names to those of
  // the archive.
  put(d / "Tavro-Studio.old", "old program");
  return d;
}

}  // namespace

TEST(Uninstall, KeepingLeavesOnlyDataRuntimeAndTheUsersConfiguration) {
  Machine m;
  fs::path d = usedInstallation(m);
  ASSERT_FALSE(uninstall(m.env, d, true));
  // config/printers.json stays although the archive ships it, because it belongs to the user,
  // while config/settings.example.env goes. openwebui is missing from the list because folders
  // left empty are removed as well.
  EXPECT_EQ(tree(d), (std::vector<std::string>{"config", "config/printers.json", "config/settings.env",
                                               "config/system_prompt.local.md", "data", "data/logs",
                                               "data/logs/launcher.log", "data/models", "data/models/a.gguf",
                                               "runtime", "runtime/state.json"}));
  EXPECT_FALSE(present(m.env.menuShortcut()));
  EXPECT_FALSE(present(m.env.desktopShortcut()));
  EXPECT_FALSE(present(m.env.entryFile()));
  // a later install finds the installation and keeps the user's files
  EXPECT_TRUE(hasInstallMarker(d));
  ASSERT_FALSE(install(m.env, d, false, noProgress));
  EXPECT_EQ(text(d / "config/settings.env"), "MINE=1\n");
}

// Every spelling of a user's file in the archive, and a file entry named ".", leave the kept data alone.
TEST(Uninstall, KeepingHoldsForEverySpellingOfAUsersFile) {
  Machine m;
  fs::path d = usedInstallation(m);
  // These files are put in place after the install, so their contents are known and can be
  // compared one by one at the end.
  for (const auto& f : tavro::testing::userFiles) put(d / f.name, f.data);
  put(d / "data/updates/applying.json", "{\"archive\":\"x\"}");
  auto entries = sampleEntries();
  // Cases with an empty stored name are left out of the archive.
  for (const auto& c : tavro::testing::entryNameCases)
    if (*c.stored) entries.push_back({c.stored, "x"});
  entries.push_back({"config", "x"});  // a file entry naming the folder of the user's files
  // The archive is swapped only after the install: the files on disk come from the plain sample,
  // and the odd names reach the removal alone.
  m.setPayload(entries);
  // what names that climb out would reach: the folder around the installation
  put(m.tmp / "etc/x", "beside");
  put(m.tmp / "config/settings.env", "beside");
  // Taken after the neighbours are planted, so that losing one of them would show in gone.
  auto around = tree(m.tmp.path);
  ASSERT_FALSE(uninstall(m.env, d, true));
  EXPECT_EQ(text(m.tmp / "etc/x"), "beside");
  EXPECT_EQ(text(m.tmp / "config/settings.env"), "beside");
  auto left = tree(m.tmp.path);
  // Collects what vanished outside the installation. A path that starts with "inst/" is skipped,
  // but the folder "inst" itself is not, so its loss would show here too.
  std::vector<std::string> gone;
  for (const auto& p : around)
    if (p.rfind("inst/", 0) != 0 && std::find(left.begin(), left.end(), p) == left.end()) gone.push_back(p);
  // Only files are named: the folders that held the shortcuts and the record stay, or they would
  // be listed too. The order is that of the sorted tree.
  EXPECT_EQ(gone, (std::vector<std::string>{"home/.local/share/applications/tavro-studio.desktop",
                                            "home/.local/share/tavro-studio/uninstall.env",
                                            "home/Desktop/tavro-studio.desktop"}))
      << "only the shortcuts and the record go outside the folder";
  for (const auto& f : tavro::testing::userFiles) EXPECT_EQ(text(d / f.name), f.data) << f.name;
  EXPECT_EQ(text(d / "data/models/a.gguf"), "model");
  EXPECT_FALSE(present(d / "data/updates")) << "an update cut short is no data to keep";
  EXPECT_FALSE(present(d / "VERSION"));
  EXPECT_FALSE(present(d / "Tavro-Studio"));
}

// On Linux names that differ only by case are two files: the user's stays, the shipped one goes.
TEST(Uninstall, NamesThatDifferOnlyByCaseAreTwoFiles) {
  for (bool keep : {true, false}) {
    Machine m;
    auto entries = sampleEntries();
    // Three of these differ only by case from something of the user's: Config/Settings.env from
    // config/settings.env, Data from the folder data, RUNTIME/state.json from runtime/state.json.
    // A comparison that ignored case would keep them. config/Catalog.json stands beside the
    // shipped config/catalog.json instead.
    for (const char* n : {"Config/Settings.env", "config/Catalog.json", "Data", "RUNTIME/state.json"})
      entries.push_back({n, "shipped"});
    m.setPayload(entries);
    fs::path d = usedInstallation(m);
    // Shows that both files were really written beside their twins, so that their absence after
    // the removal means something.
    ASSERT_EQ(text(d / "Config/Settings.env"), "shipped");
    ASSERT_EQ(text(d / "config/Catalog.json"), "shipped");
    ASSERT_FALSE(uninstall(m.env, d, keep));
    if (keep)
      EXPECT_EQ(tree(d), (std::vector<std::string>{"config", "config/printers.json", "config/settings.env",
                                                   "config/system_prompt.local.md", "data", "data/logs",
                                                   "data/logs/launcher.log", "data/models", "data/models/a.gguf",
                                                   "runtime", "runtime/state.json"}));
    else
      EXPECT_FALSE(present(d)) << "left: " << ::testing::PrintToString(tree(d));
  }
}

// A name the installer refuses to write (a control character, a drive name) is no name of the
// installation: a file of the user's that bears it stays.
TEST(Uninstall, NamesTheInstallerRefusesAreNeverRemoved) {
  // "a\x01" and "b" are separate literals because a hex escape takes all hex digits that follow,
  // and b is one: "\x01b" would be a single character.
  const std::vector<std::string> refused = {"C:x", "c:\\y", "a\x01" "b", "config/\tx", "del\x7f", "line\nbreak"};
  Machine m;
  auto entries = sampleEntries();
  for (const auto& n : refused) entries.push_back({n, "shipped"});
  m.setPayload(entries);
  fs::path d = m.dir();
  // The install still succeeds: a refused name is passed over and does not stop the other entries.
  ASSERT_FALSE(install(m.env, d, false, noProgress));
  for (const auto& n : refused) EXPECT_FALSE(present(d / n)) << "written: " << n;
  std::vector<std::string> mine;
  for (std::string n : refused) {
    // On Linux a backslash is an ordinary character in a file name, so the user's file has to be
    // put at c:/y, the place the archive name is read as.
    if (n == "c:\\y") n = "c:/y";  // the one name that archive entry stands for
    put(d / n, "mine");
    mine.push_back(n);
  }
  ASSERT_FALSE(uninstall(m.env, d, false));
  // tree lists folders too, and these two stay because a file of the user's is still in each.
  // Nothing else is left, though the data was not to be kept.
  mine.insert(mine.end(), {"c:", "config"});
  std::sort(mine.begin(), mine.end());
  EXPECT_EQ(tree(d), mine);
}

TEST(Uninstall, WithoutKeepingNothingIsLeftAndLinksAreNotFollowed) {
  Machine m;
  fs::path d = usedInstallation(m);
  fs::path outside = m.tmp / "outside";
  put(outside / "precious.txt", "keep me");
  put(outside / "sub/deeper.txt", "me too");
  // Both links lie in folders that are removed whole when nothing is kept, so the removal has to
  // delete the link itself and leave its target alone.
  fs::create_symlink(outside, d / "data/linked");
  fs::create_symlink(outside / "precious.txt", d / "runtime/file-link");
  ASSERT_FALSE(uninstall(m.env, d, false));
  EXPECT_FALSE(present(d)) << "the emptied folder goes too";
  // The folder behind the first link still has all its entries, also those one level deeper.
  EXPECT_EQ(tree(outside), (std::vector<std::string>{"precious.txt", "sub", "sub/deeper.txt"}));
  EXPECT_EQ(text(outside / "precious.txt"), "keep me");
}

TEST(Uninstall, AFolderReachedThroughALinkIsNotEntered) {
  Machine m;
  fs::path d = usedInstallation(m);
  // config itself made a link to the user's own folder: its settings.env is not the installation's
  fs::path mine = m.tmp / "myconfig";
  put(mine / "settings.env", "ELSEWHERE=1\n");
  // config/catalog.json is a name in the archive and config/settings.env is on the fixed list, so
  // a removal that went through the link would delete both files here.
  put(mine / "catalog.json", "mine");
  fs::remove_all(d / "config");
  fs::create_symlink(mine, d / "config");
  ASSERT_FALSE(uninstall(m.env, d, false));
  EXPECT_EQ(tree(mine), (std::vector<std::string>{"catalog.json", "settings.env"}));
  // Because the link stays, the installation folder is not empty and stays as well.
  EXPECT_TRUE(fs::is_symlink(d / "config")) << "the link is not a name of the installation: it stays";
}

TEST(Uninstall, ASecondInstallationKeepsItsEntryShortcutsAndAutostart) {
  Machine m;
  fs::path a = usedInstallation(m, "a");
  fs::path b = m.dir("b");
  // The record names one installation, so this install takes it over from a, together with the
  // shortcuts.
  ASSERT_FALSE(install(m.env, b, true, noProgress));  // b is now the registered one
  // Written below the configuration folder that Machine sets through XDG_CONFIG_HOME, not in the
  // real user's.
  ASSERT_FALSE(tavro::platform::setAutostart("Tavro Studio", b / "Tavro-Studio", "--tray", true));
  // Removing a has to leave the record, shortcuts and autostart entry alone, since they now name
  // b.
  ASSERT_FALSE(uninstall(m.env, a, false));
  EXPECT_FALSE(present(a));
  EXPECT_EQ(installed(m.env), b.string());
  EXPECT_TRUE(present(m.env.menuShortcut()));
  EXPECT_TRUE(present(m.env.desktopShortcut()));
  EXPECT_TRUE(present(tavro::platform::autostartPath("Tavro Studio")));
  // and b's own removal takes them all
  ASSERT_FALSE(uninstall(m.env, b, false));
  EXPECT_FALSE(present(m.env.menuShortcut()));
  EXPECT_FALSE(present(m.env.desktopShortcut()));
  EXPECT_FALSE(present(m.env.entryFile()));
  EXPECT_FALSE(present(tavro::platform::autostartPath("Tavro Studio")));
}

// The order is: shipped names as they come in the archive, then fixed names of the program's own
// leftovers, and last, only when nothing is kept, the user's configuration with data and runtime.
TEST(Uninstall, RemovalListOrderAndDuplicates) {
  Machine m;
  // Names are tidied before they are compared: "/VERSION" becomes VERSION, and
  // "./config//catalog.json" becomes config/catalog.json, which is already listed and so is
  // dropped. The folder entry "dir/" and "../x", which climbs out, give no path at all.
  m.setPayload({{"Tavro-Studio", "p", true},
                {"/VERSION", "v"},
                {"Config/Settings.env", "s"},
                {"config/catalog.json", "c"},
                {"CONFIG/CATALOG.JSON", "c"},
                {"./config//catalog.json", "c"},
                {"dir/", "", false, true},
                {"../x", "x"}});
  fs::path d = "/i";
  auto names = [&](bool keep) {
    std::vector<std::string> out;
    // Takes the "/i" off again, so the expected lists can be written as names inside the
    // installation.
    for (auto& p : ownedPaths(m.env, d, keep).value) out.push_back(p.lexically_relative(d).string());
    return out;
  };
  // the face model is shipped with the program but fetched by its first start
  const std::string face = "openwebui/models/face_detection_yunet_2023mar.onnx";
  // names that differ only by case are two files, each listed once
  EXPECT_EQ(names(true), (std::vector<std::string>{"Tavro-Studio", "VERSION", "Config/Settings.env",
                                                   "config/catalog.json", "CONFIG/CATALOG.JSON", "uninstall",
                                                   "Tavro-Studio.old", "tavro-desktop.so.old", "Tavro-Studio.next",
                                                   face, "data/updates"}));
  // Config/Settings.env from the archive and the user's config/settings.env both appear.
  // data/updates is listed before data, which contains it.
  EXPECT_EQ(names(false),
            (std::vector<std::string>{"Tavro-Studio", "VERSION", "Config/Settings.env", "config/catalog.json",
                                      "CONFIG/CATALOG.JSON", "uninstall", "Tavro-Studio.old", "tavro-desktop.so.old",
                                      "Tavro-Studio.next", face, "data/updates", "config/settings.env",
                                      "config/printers.json", "config/custom_models.json",
                                      "config/system_prompt.local.md", "config/system_prompt.override.md", "data",
                                      "runtime"}));
}

TEST(Uninstall, TheRunRefusesFoldersThatAreNoInstallation) {
  Machine m;
  fs::path d = usedInstallation(m);
  put(m.tmp / "plain/file.txt", "x");
  // With this file the home folder looks like an installation, so only the check for the home
  // folder itself can refuse it.
  put(m.env.home / "config/settings.env", "home has a marker");
  fs::create_directories(m.tmp / "mnt");
  // Here too a marker is present, which leaves the mount point as the only reason to refuse.
  put(m.tmp / "mnt/Tavro-Studio", "");
  m.mountPoints = {(m.tmp / "mnt").string()};
  // Through these links the same two folders are named differently: the check has to follow the
  // link, while the message shows the path as it was given.
  fs::create_symlink(m.env.home, m.tmp / "home-link");
  fs::create_symlink(m.tmp / "mnt", m.tmp / "mnt-link");
  // Each case gives the arguments and the reason expected after "Nothing was removed: ". The home
  // folder is given with a slash at its end, which the message drops.
  struct Case {
    std::vector<std::string> args;
    std::string why;
  } cases[] = {
      {{"--uninstall-run", "--keep", "false", "--quiet"}, "no installation folder given (--dir)"},
      {{"--uninstall-run", "--dir", "", "--keep", "false"}, "no installation folder given (--dir)"},
      {{"--uninstall-run", "--dir", "inst", "--keep", "false"}, "folder inst is not a full path"},
      {{"--uninstall-run", "--dir", "/", "--keep", "false"}, "/ is the root of a file system"},
      {{"--uninstall-run", "--dir", (m.tmp / "mnt").string(), "--keep", "false"},
       (m.tmp / "mnt").string() + " is the root of a file system"},
      {{"--uninstall-run", "--dir", m.env.home.string() + "/", "--keep", "false"},
       m.env.home.string() + " is the home folder"},
      {{"--uninstall-run", "--dir", (m.tmp / "home-link").string(), "--keep", "false"},
       (m.tmp / "home-link").string() + " is the home folder"},
      {{"--uninstall-run", "--dir", (m.tmp / "mnt-link").string(), "--keep", "false"},
       (m.tmp / "mnt-link").string() + " is the root of a file system"},
      {{"--uninstall-run", "--dir", (m.tmp / "plain").string(), "--keep", "false"},
       (m.tmp / "plain").string() + " holds no installation of Tavro Studio"},
      {{"--uninstall-run", "--dir", (m.tmp / "missing").string(), "--keep", "false"},
       "folder " + (m.tmp / "missing").string() + " not found"},
  };
  useEnglish();
  for (const auto& c : cases) {
    HeadlessDialogs dlg;
    EXPECT_EQ(uninstallRun(m.env, c.args, dlg), 1) << c.why;
    bool quiet = hasSwitch(c.args, "--quiet");
    // With --quiet the refusal shows only in the exit code 1; otherwise exactly one box explains
    // it.
    ASSERT_EQ(dlg.boxes().size(), quiet ? 0u : 1u) << c.why;
    if (!quiet) {
      EXPECT_EQ(dlg.boxes()[0].text, "Nothing was removed: " + c.why);
    }
  }
  // None of the refused runs may have touched a file, in the refused folders or in the real
  // installation beside them.
  EXPECT_TRUE(present(m.tmp / "plain/file.txt"));
  EXPECT_TRUE(present(m.env.home / "config/settings.env"));
  EXPECT_TRUE(present(m.tmp / "mnt/Tavro-Studio"));
  EXPECT_TRUE(present(d / "Tavro-Studio"));
}

TEST(Uninstall, AFolderNamedThroughALinkIsRemovedBelowTheLink) {
  Machine m;
  fs::path d = usedInstallation(m);
  fs::create_symlink(d, m.tmp / "studio-link");
  HeadlessDialogs dlg;
  // The folder given is the link, but the shortcuts and the record name the real folder, so the
  // link has to be resolved before they are compared.
  EXPECT_EQ(uninstallRun(m.env, {"--uninstall-run", "--dir", (m.tmp / "studio-link").string(), "--keep", "false",
                                 "--quiet"},
                         dlg),
            0);
  EXPECT_FALSE(present(d)) << "the real folder, emptied, goes too";
  // is_symlink looks at the link itself, so this holds although its target is gone by now.
  EXPECT_TRUE(fs::is_symlink(m.tmp / "studio-link")) << "the user's link is not the installation's";
  EXPECT_FALSE(present(m.env.menuShortcut())) << "it named the real folder";
  EXPECT_FALSE(present(m.env.entryFile()));
}

TEST(Uninstall, OnlyFalseRemovesTheDataAndTheFinalBoxSaysWhatStayed) {
  useEnglish();
  // The empty string stands for a run without --keep, since the option is added below only when
  // there is a value.
  for (const char* keep : {"False", "no", "", "false"}) {
    Machine m;
    fs::path d = usedInstallation(m);
    HeadlessDialogs dlg;
    std::vector<std::string> args = {"--uninstall-run", "--dir", d.string(), "--wait", "0"};
    if (*keep) args.insert(args.end(), {"--keep", keep});
    EXPECT_EQ(uninstallRun(m.env, args, dlg), 0) << keep;
    // Only the exact lower-case word removes data: "False" and "no" keep it, so a mistyped value
    // loses nothing.
    bool removed = std::string(keep) == "false";
    EXPECT_EQ(present(d / "data/models/a.gguf"), !removed) << keep;
    ASSERT_EQ(dlg.boxes().size(), 1u);
    EXPECT_EQ(dlg.boxes()[0].text,
              removed ? "Tavro Studio has been uninstalled."
                      : "Tavro Studio has been uninstalled. Data was left in\n" + d.string() +
                            "\n\nIt will be picked up if you reinstall into this folder.")
        << keep;
  }
}

namespace {

// Boxes answered from a list, every text noted.
struct Answers : tavro::platform::Dialogs {
  // One button for each ask to come, used from the front. A test must supply enough of them,
  // because front() on an empty vector is undefined.
  std::vector<Button> answers;
  std::vector<std::string> texts;
  void showError(const std::string&, const std::string& t) override { texts.push_back(t); }
  void showErrorWait(const std::string&, const std::string& t) override { texts.push_back(t); }
  void showInfo(const std::string&, const std::string& t) override { texts.push_back(t); }
  // The comma notes the text first and then answers no.
  bool confirm(const std::string&, const std::string& t) override { return texts.push_back(t), false; }
  Button ask(const std::string&, const std::string& t, tavro::platform::Buttons, tavro::platform::Icon,
             Button) override {
    texts.push_back(t);
    Button b = answers.front();
    answers.erase(answers.begin());
    return b;
  }
};

// The start run from an installation's uninstaller that is a script noting how it was started.
struct StartRig {
  // The order of these members matters: d is made by installing into m, and record lies in m's
  // temporary folder.
  Machine m;
  fs::path d = usedInstallation(m);
  fs::path record = m.tmp / "argv.txt";
  StartRig() {
    useEnglish();
    // Each argument becomes a line such as [--keep], so an empty one shows as []. The script
    // writes to a .part file and renames it, so record appears only when it is complete.
    put(m.env.selfExe, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" + record.string() +
                           ".part'\nmv '" + record.string() + ".part' '" + record.string() + "'\n");
    // From here on the installation's own uninstaller is the running program. The script was
    // written to the earlier selfExe path, so it must be copied from there.
    m.env.selfExe = d / "uninstall";
    fs::copy_file(m.tmp / "Tavro-Studio-Setup", m.env.selfExe, fs::copy_options::overwrite_existing);
    ::chmod(m.env.selfExe.c_str(), 0755);
    // A fixed number makes the copy's name, TavroStudio-uninstall-4312, and the --wait argument
    // known in advance.
    m.env.selfPid = 4312;
  }
  // The arguments the temporary copy got, once it has written them.
  std::string started() {
    // The copy runs as a process of its own, so its record is polled for, up to 200 times 20 ms,
    // or 4 seconds.
    for (int i = 0; i < 200 && !present(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return text(record);
  }
};

}  // namespace

TEST(Uninstall, TheStartAsksTwiceThenHandsOverToATemporaryCopy) {
  StartRig s;
  Machine& m = s.m;
  const fs::path& d = s.d;
  const fs::path& record = s.record;
  // a refusal at either question changes nothing
  for (auto answers : {std::vector<Button>{Button::No}, std::vector<Button>{Button::Yes, Button::Cancel}}) {
    Answers dlg;
    dlg.answers = answers;
    // Saying no is not a failure, so the exit code is 0, and the copy is not made before both
    // questions are answered.
    EXPECT_EQ(uninstallStart(m.env, {"--uninstall"}, dlg), 0);
    EXPECT_FALSE(present(tempCopyPath(m.env, 4312)));
  }
  Answers dlg;
  dlg.answers = {Button::Yes, Button::Yes};
  ASSERT_EQ(uninstallStart(m.env, {"--uninstall"}, dlg), 0);
  ASSERT_EQ(dlg.texts.size(), 2u);
  EXPECT_EQ(dlg.texts[0], "Remove Tavro Studio from the folder\n" + d.string() + "?");
  // The sample's few bytes of data are shown as 0 GB.
  EXPECT_EQ(dlg.texts[1], "Also remove models, chats, results, and Python environments (data and runtime folders, 0 GB)?"
                          "\n\n“No” keeps them: everything will work right away if you reinstall.");
  // Yes to the second question becomes --keep false. The last argument is the place of --quiet,
  // which is passed as an empty string when it was not given.
  EXPECT_EQ(s.started(), "[--uninstall-run]\n[--dir]\n[" + d.string() + "]\n[--keep]\n[false]\n[--wait]\n[4312]\n[]\n");
  EXPECT_TRUE(present(tempCopyPath(m.env, 4312)));
  EXPECT_EQ(tempCopyPath(m.env, 4312).filename(), "TavroStudio-uninstall-4312");

  // quiet: nothing asked, data kept
  fs::remove(record);
  // No answers are supplied, as no question may come.
  Answers quiet;
  // The switch is found in upper case too, and it is handed on as --quiet.
  ASSERT_EQ(uninstallStart(m.env, {"--uninstall", "--QUIET"}, quiet), 0);
  EXPECT_TRUE(quiet.texts.empty());
  EXPECT_EQ(s.started(),
            "[--uninstall-run]\n[--dir]\n[" + d.string() + "]\n[--keep]\n[true]\n[--wait]\n[4312]\n[--quiet]\n");
}

TEST(Uninstall, NoAtTheSecondQuestionKeepsTheData) {
  StartRig s;
  Answers dlg;
  // No here only keeps the data and the removal goes on, whereas Cancel at the same question ends
  // it.
  dlg.answers = {Button::Yes, Button::No};
  ASSERT_EQ(uninstallStart(s.m.env, {"--uninstall"}, dlg), 0);
  EXPECT_EQ(s.started(), "[--uninstall-run]\n[--dir]\n[" + s.d.string() + "]\n[--keep]\n[true]\n[--wait]\n[4312]\n[]\n");
}

TEST(Uninstall, ATemporaryCopyThatCannotBeMadeIsReportedAndNothingIsRemoved) {
  StartRig s;
  // Compared again at the end, to show that the failed start left the installation as it was.
  auto before = tree(s.d);
  s.m.env.tmpDir = s.m.tmp / "no-such-tmp";
  Answers dlg;
  // The third answer is there for the error box, should it be shown through ask.
  dlg.answers = {Button::Yes, Button::Yes, Button::Ok};
  EXPECT_EQ(uninstallStart(s.m.env, {"--uninstall"}, dlg), 1);
  ASSERT_EQ(dlg.texts.size(), 3u);
  // rfind with position 0 tests how the text begins; the rest of the path and the system's reason
  // are left open.
  EXPECT_EQ(dlg.texts[2].rfind("Could not prepare the uninstall: open " + (s.m.tmp / "no-such-tmp").string(), 0), 0u)
      << dlg.texts[2];
  // Gives a copy started by mistake time to write its record before its absence is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(present(s.record)) << "no run was started";
  EXPECT_EQ(tree(s.d), before);
}

// Someone else's entry already at the temporary copy's names ($TMPDIR is shared): the copy
// is a file of its own, and what they hold is never written into.
TEST(Uninstall, EntriesAlreadyAtTheTemporaryNamesAreNeverWrittenThrough) {
  // Four cases: a file or a link, planted either at the copy's final name or at the same name with
  // .new added.
  for (std::string planted : {".new file", ".new link", "copy file", "copy link"}) {
    SCOPED_TRACE(planted);
    StartRig s;
    fs::path copy = tempCopyPath(s.m.env, 4312);
    fs::path at = planted.starts_with(".new") ? fs::path(copy.string() + ".new") : copy;
    fs::path theirs = s.m.tmp / "theirs";
    put(theirs, "theirs");
    ::chmod(theirs.c_str(), 0666);
    // With a hard link, writing into the existing file would change theirs as well; with a
    // symbolic link, opening the name would lead to it.
    if (planted.ends_with("file")) fs::create_hard_link(theirs, at);  // they keep a second name for it
    else fs::create_symlink(theirs, at);
    Answers dlg;
    dlg.answers = {Button::Yes, Button::Yes};
    // On failure the last box is printed; the test for an empty list is needed because back() on
    // an empty vector is undefined.
    ASSERT_EQ(uninstallStart(s.m.env, {"--uninstall"}, dlg), 0) << (dlg.texts.empty() ? "" : dlg.texts.back());
    EXPECT_FALSE(s.started().empty());
    EXPECT_EQ(text(theirs), "theirs");
    // The copy has the uninstaller's contents under its final name, and no .new file is left over.
    EXPECT_EQ(text(copy), text(s.m.env.selfExe));
    EXPECT_FALSE(fs::is_symlink(copy));
    EXPECT_FALSE(fs::exists(copy.string() + ".new"));
  }
}

TEST(Uninstall, AnUnreadableArchiveRemovesNothingAndSaysWhy) {
  useEnglish();
  Machine m;
  fs::path d = usedInstallation(m);
  auto before = tree(d);
  m.zip = "not a zip";
  m.env.payload = m.zip;
  // Drops any pauses noted during the install, so that the check at the end sees only those of the
  // removal.
  m.sleeps.clear();
  // The archive has to be read before anything is stopped or deleted, since it tells which files
  // belong to the program.
  EXPECT_EQ(uninstall(m.env, d, false).message().rfind("installer is corrupted: ", 0), 0u);
  // Both runs can use the same installation because neither removes anything from it.
  for (bool quiet : {true, false}) {
    HeadlessDialogs dlg;
    std::vector<std::string> args = {"--uninstall-run", "--dir", d.string(), "--keep", "false"};
    if (quiet) args.push_back("--quiet");
    EXPECT_EQ(uninstallRun(m.env, args, dlg), 1);
    ASSERT_EQ(dlg.boxes().size(), quiet ? 0u : 1u);
    if (!quiet) {
      EXPECT_EQ(dlg.boxes()[0].text.rfind("Nothing was removed: installer is corrupted: ", 0), 0u);
    }
  }
  EXPECT_EQ(tree(d), before);
  // stopRunning pauses even when nothing is running, so an empty list shows that it was not
  // reached.
  EXPECT_TRUE(m.sleeps.empty()) << "no running copy was ended";
  EXPECT_TRUE(present(m.env.menuShortcut()));
  EXPECT_EQ(installed(m.env), d.string());
}

TEST(Uninstall, WithNothingFoundTheStartSaysSoEvenQuietAndDropsAStaleEntry) {
  useEnglish();
  Machine m;
  fs::path d = m.dir();
  ASSERT_FALSE(install(m.env, d, false, noProgress));
  fs::remove(d / "Tavro-Studio");  // the registered folder lost its program; we run from elsewhere
  HeadlessDialogs dlg;
  // Having nothing to remove counts as success, and the box comes in spite of --quiet.
  EXPECT_EQ(uninstallStart(m.env, {"--uninstall", "--quiet"}, dlg), 0);
  ASSERT_EQ(dlg.boxes().size(), 1u);
  EXPECT_EQ(dlg.boxes()[0].text, "Program not found: it may already have been uninstalled.");
  EXPECT_FALSE(present(m.env.entryFile()));
}

TEST(Uninstall, LeftoverCopiesGoAtTheNextStartButNotTheRunningOne) {
  Machine m;
  for (auto* n : {"TavroStudio-uninstall-1", "TavroStudio-uninstall-22", "TavroStudio-uninstall-x", "other"})
    put(m.env.tmpDir / n, "x");
  // The copy ending in 22 is now the running program and must not delete itself.
  m.env.selfExe = m.env.tmpDir / "TavroStudio-uninstall-22";
  cleanTempCopies(m.env);
  // Only the copy ending in 1 goes: "x" is no process number, and "other" does not have the name
  // of a copy.
  EXPECT_EQ(tree(m.env.tmpDir), (std::vector<std::string>{"TavroStudio-uninstall-22", "TavroStudio-uninstall-x", "other"}));
}

TEST(Uninstall, EmptyFoldersGoDeepestFirstAndFullOnesStay) {
  tavro::testing::TempDir t;
  // c has to go first, as only that leaves b empty; a stays because of keep.txt.
  fs::create_directories(t / "r/a/b/c");
  fs::create_directories(t / "r/z");
  put(t / "r/a/keep.txt", "x");
  fs::create_directories(t / "elsewhere/empty");
  // The folder behind this link holds an empty one, which would disappear if the walk followed
  // links.
  fs::create_symlink(t / "elsewhere", t / "r/link");
  removeEmptyDirs(t / "r");
  EXPECT_EQ(tree(t / "r"), (std::vector<std::string>{"a", "a/keep.txt", "link@"}));
  EXPECT_TRUE(fs::is_directory(t / "elsewhere/empty")) << "not reached through the link";
}
