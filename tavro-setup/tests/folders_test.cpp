/*
 * Checks how the installer settles what to do and where to go: the mode and switch values from the
 * command line, the folder a typed choice stands for and the folder offered first. A Machine plays
 * the computer: a test fills its mount points, volume table, free space or device numbers, then
 * passes m.env to the function under test. The last test runs whole silent installs, whose order
 * of steps shows in what was printed, slept and written.
 */
#include <gtest/gtest.h>

#include "support.hpp"

using namespace tavro::setup;
using namespace setup_test;

// The strongest mode present wins wherever its switch stands: UninstallRun over UninstallStart
// over Silent, with Wizard when none is there. Apart from case an argument must match as a whole,
// which is why --silently stays Wizard.
TEST(CommandLine, ModeByPrecedenceWithSwitchesInAnyCaseAndPlace) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
  } cases[] = {
      {{}, Mode::Wizard},
      {{"--dir", "/x"}, Mode::Wizard},
      {{"/S"}, Mode::Silent},
      {{"/s"}, Mode::Silent},
      {{"--dir", "/x", "--SILENT"}, Mode::Silent},
      {{"--uninstall"}, Mode::UninstallStart},
      {{"/S", "--uninstall"}, Mode::UninstallStart},
      {{"--Uninstall", "--quiet"}, Mode::UninstallStart},
      {{"--uninstall", "--uninstall-run"}, Mode::UninstallRun},
      {{"--silent", "--UNINSTALL-RUN", "--dir", "/x"}, Mode::UninstallRun},
      {{"--silently"}, Mode::Wizard},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto& a : c.args) shown += a + " ";
    EXPECT_EQ(chooseMode(c.args), c.mode) << shown;
  }
}

// The next argument is taken whatever it looks like, so --dir followed by --silent gives
// "--silent". An empty answer can mean no switch, a switch in the last place or an empty value;
// the caller cannot tell these apart.
TEST(CommandLine, ValueIsTheArgumentAfterTheFirstSwitchThatHasOne) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--dir", "/a"}, "/a"},
      {{"--DIR", "/a", "--dir", "/b"}, "/a"},
      {{"/S", "--dir"}, ""},  // in the last place it has no value
      {{"--silent"}, ""},
      {{"--dir", "--silent"}, "--silent"},
      {{"--dir", ""}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(value(c.args, "--dir"), c.want) << c.args.size();
}

// A choice is cleaned before it is judged: games/./x/..// becomes games, which holds other things,
// so the answer is games/Tavro-Studio. Folders that are missing, empty, already named Tavro-Studio
// or hold an installation are taken as they are, unless they are a root or the home folder.
TEST(TargetDir, TheFolderAChoiceStandsFor) {
  Machine m;
  fs::path t = m.tmp.path;
  fs::create_directories(t / "empty");
  put(t / "games/game.bin", "x");
  // These two names differ in case alone, so the table needs a file system that keeps them apart.
  put(t / "other/tavro-studio/x", "x");
  put(t / "other/Tavro-Studio/x", "x");
  put(t / "onlystate/runtime/state.json", "{}");
  put(t / "root/x", "x");
  put(t / "emptyroot/.keep", "");
  fs::remove(t / "emptyroot/.keep");
  put(t / "markedroot/Tavro-Studio", "");
  fs::create_directories(t / "studioroot/Tavro-Studio");
  put(m.env.home / "runtime/state.json", "{}");
  // The home folder has to be recognised through a link, yet the answer keeps the path as given:
  // home-link/Tavro-Studio.
  fs::create_symlink(m.env.home, t / "home-link");
  m.mountPoints = {(t / "root").string(), (t / "emptyroot").string(), (t / "markedroot").string(),
                   (t / "studioroot/Tavro-Studio").string()};
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  " + (t / "root").string() + "  ", (t / "root/Tavro-Studio").string()},   // a drive root with spaces
      {(t / "emptyroot").string(), (t / "emptyroot/Tavro-Studio").string()},      // even an empty one
      {(t / "apps/studio").string(), (t / "apps/studio").string()},               // missing stays
      {(t / "empty").string() + "/", (t / "empty").string()},                     // empty stays
      {(t / "games").string(), (t / "games/Tavro-Studio").string()},              // other contents
      {(t / "other/Tavro-Studio").string(), (t / "other/Tavro-Studio").string()},  // named so
      // another name on Linux, so another program's folder
      {(t / "other/tavro-studio").string(), (t / "other/tavro-studio/Tavro-Studio").string()},
      {(t / "onlystate").string(), (t / "onlystate").string()},                   // an installation
      {(t / "games/./x/..//").string(), (t / "games/Tavro-Studio").string()},     // cleaned first
      {"/", "/Tavro-Studio"},
      // a root or the home folder is never the installation itself, whatever it holds
      {(t / "markedroot").string(), (t / "markedroot/Tavro-Studio").string()},
      {(t / "studioroot/Tavro-Studio").string(), (t / "studioroot/Tavro-Studio/Tavro-Studio").string()},
      {m.env.home.string(), (m.env.home / "Tavro-Studio").string()},
      {(t / "home-link").string(), (t / "home-link/Tavro-Studio").string()},
  };
  for (const auto& c : cases) EXPECT_EQ(targetDir(m.env, c.in), c.want) << c.in;
}

// Unfit volumes drop out, then the most free space wins. Zero never wins, and an equal figure does
// not displace an earlier one, so 5 against 5 stays with /mnt/a. The system volume is no candidate
// even with 9000 free against 200.
TEST(DefaultDir, RegisteredFolderElseTheEmptiestOtherLocalVolumeElseHome) {
  Machine m;
  fs::path home = m.env.home;
  // each volume its own device unless one is named
  auto vol = [](std::string mp, std::string type = "ext4", bool ro = false, std::string device = "") {
    // An unnamed device is derived from the mount point, /mnt/a giving /dev/disk/mnt/a, so these
    // volumes are not taken for one device by accident.
    return tavro::platform::Volume{device.empty() ? "/dev/disk" + mp : device, mp, type, ro};
  };
  struct Case {
    const char* name;
    std::vector<tavro::platform::Volume> table;
    std::map<std::string, uint64_t> free;
    std::vector<std::string> unwritable;
    std::string want;
    // Device numbers by path. Equal ones mean one file system seen twice: with / and /mnt/bind
    // both 7, /mnt/bind falls out despite its 900 and /mnt/a wins with 10.
    std::map<std::string, uint64_t> devices = {};
  } cases[] = {
      {"only the system volume", {vol("/")}, {{"/", 900}}, {}, (home / "Tavro-Studio").string()},
      {"the most free wins",
       {vol("/"), vol("/mnt/a"), vol("/mnt/b", "xfs")},
       {{"/", 9000}, {"/mnt/a", 100}, {"/mnt/b", 200}},
       {},
       "/mnt/b/Tavro-Studio"},
      {"a tie keeps the earlier", {vol("/"), vol("/mnt/a"), vol("/mnt/b")}, {{"/mnt/a", 5}, {"/mnt/b", 5}}, {},
       "/mnt/a/Tavro-Studio"},
      {"no free space never wins", {vol("/"), vol("/mnt/a")}, {{"/mnt/a", 0}}, {}, (home / "Tavro-Studio").string()},
      {"the home volume is left out",
       {vol("/"), vol(home.string()), vol("/mnt/a")},
       {{home.string(), 900}, {"/mnt/a", 10}},
       {},
       "/mnt/a/Tavro-Studio"},
      {"network, memory, read-only and unwritable volumes are left out",
       {vol("/"), vol("/net", "nfs4"), vol("/run/x", "tmpfs"), vol("/mnt/ro", "ext4", true), vol("/mnt/root"),
        vol("/mnt/ok", "btrfs")},
       {{"/net", 900}, {"/run/x", 900}, {"/mnt/ro", 900}, {"/mnt/root", 900}, {"/mnt/ok", 1}},
       {"/mnt/root"},
       "/mnt/ok/Tavro-Studio"},
      {"a bind mount of the system's file system is the system's",
       {vol("/"), vol("/mnt/bind"), vol("/mnt/a")},
       {{"/mnt/bind", 900}, {"/mnt/a", 10}},
       {},
       "/mnt/a/Tavro-Studio",
       {{"/", 7}, {"/mnt/bind", 7}}},
      {"a bind mount of the home's file system is the home's",
       {vol("/"), vol("/data"), vol("/mnt/homebind"), vol("/mnt/a")},
       {{"/data", 5}, {"/mnt/homebind", 900}, {"/mnt/a", 10}},
       {},
       "/mnt/a/Tavro-Studio",
       {{home.string(), 8}, {"/mnt/homebind", 8}}},
      {"another subvolume of the system's device is the system's",
       {vol("/", "btrfs", false, "/dev/sda2"), vol("/var/big", "btrfs", false, "/dev/sda2"), vol("/mnt/a")},
       {{"/var/big", 900}, {"/mnt/a", 10}},
       {},
       "/mnt/a/Tavro-Studio"},
      {"the boot loader's folders are left out",
       {vol("/"), vol("/boot"), vol("/boot/efi", "vfat"), vol("/efi", "vfat"), vol("/bootcamp")},
       {{"/boot", 900}, {"/boot/efi", 900}, {"/efi", 900}, {"/bootcamp", 20}},
       {},
       "/bootcamp/Tavro-Studio"},
  };
  for (const auto& c : cases) {
    m.table = c.table;
    m.free = c.free;
    m.devices = c.devices;
    m.env.writable = [&](const fs::path& p) {
      for (auto& u : c.unwritable)
        if (p == u) return false;
      return true;
    };
    EXPECT_EQ(defaultDir(m.env), c.want) << c.name;
  }
  // a registered installation wins, but only while its program is there
  m.devices = {};
  m.table = {vol("/"), vol("/mnt/a")};
  m.free = {{"/mnt/a", 10}};
  fs::path reg = m.dir("registered");
  // The entry names a folder with no program in it yet, so it is ignored and the volume choice
  // decides. An empty file named Tavro-Studio then makes it count: presence is tested, not
  // content.
  put(m.env.entryFile(), "DisplayName=Tavro Studio\nInstallLocation=" + reg.string() + "\n");
  EXPECT_EQ(installed(m.env), "");
  EXPECT_EQ(defaultDir(m.env), "/mnt/a/Tavro-Studio");
  put(reg / "Tavro-Studio", "");
  EXPECT_EQ(installed(m.env), reg.string());
  EXPECT_EQ(defaultDir(m.env), reg.string());
}

// For a/b/c/d the search goes up past the missing d, c and b to a, whose figure is 42, so a folder
// still to be created can be asked about.
TEST(FreeBytes, AsksTheNearestExistingFolder) {
  Machine m;
  fs::create_directories(m.tmp / "a");
  m.free[(m.tmp / "a").string()] = 42;
  EXPECT_EQ(freeBytes(m.env, m.tmp / "a/b/c/d"), 42u);
  EXPECT_EQ(freeBytes(m.env, m.tmp / "a"), 42u);
}

// Trimming comes first: three blanks become no folder at all and fall back to the default, and "
// rel/x " is joined to the current folder without its spaces.
TEST(Silent, TheFolderIsTrimmedThenMadeFullThenTargeted) {
  Machine m;
  fs::path t = m.tmp.path;
  put(t / "games/game.bin", "x");
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--silent"}, (m.env.home / "Tavro-Studio").string()},
      {{"--silent", "--dir", "   "}, (m.env.home / "Tavro-Studio").string()},
      {{"--silent", "--dir", "  " + (t / "apps").string() + " "}, (t / "apps").string()},
      {{"/S", "--dir", " " + (t / "games").string()}, (t / "games/Tavro-Studio").string()},
      {{"--silent", "--dir", " rel/x "}, (fs::current_path() / "rel/x").string()},
  };
  for (const auto& c : cases) EXPECT_EQ(silentFolder(m.env, c.args), c.want) << c.args.back();
}

// The library check comes before stopping running copies, which comes before writing. The recorded
// sleeps witness the middle step: none when a library is missing, two once the same command is
// allowed through. Success prints nothing.
TEST(Silent, AMissingLibraryEndsItBeforeAnythingIsTouched) {
  Machine m;
  fs::path d = m.dir();
  std::vector<std::string> printed;
  auto say = [&](const std::string& s) { printed.push_back(s); };
  auto missing = [] { return std::string("Missing libraries: libx.so.1."); };
  EXPECT_EQ(silentInstall(m.env, {"--silent", "--dir", d.string()}, missing, say), 1);
  EXPECT_EQ(printed, (std::vector<std::string>{"Missing libraries: libx.so.1."}));
  EXPECT_TRUE(m.sleeps.empty()) << "running copies were not even looked for";
  EXPECT_FALSE(present(d));
  printed.clear();
  EXPECT_EQ(silentInstall(m.env, {"--silent", "--dir", d.string()}, [] { return std::string(); }, say), 0);
  EXPECT_TRUE(printed.empty());
  EXPECT_EQ(m.sleeps.size(), 2u) << "both passes of stopping running copies";
  EXPECT_EQ(installed(m.env), d.string());
  // a failed install is printed and exits 1
  m.zip = "not a zip";
  m.env.payload = m.zip;
  EXPECT_EQ(silentInstall(m.env, {"--silent", "--dir", d.string()}, [] { return std::string(); }, say), 1);
  ASSERT_EQ(printed.size(), 1u);
  // rfind from position 0 asks whether the text starts so; the reason after it is left open.
  EXPECT_EQ(printed[0].rfind("installer is corrupted: ", 0), 0u) << printed[0];
}
