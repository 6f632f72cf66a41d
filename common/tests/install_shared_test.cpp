// What the installer and the launcher share: the user-owned list, desktop entries, the mount table.
#include <gtest/gtest.h>

#include "tavro/platform/autostart.hpp"
#include "tavro/platform/desktop_entry.hpp"
#include "tavro/platform/volumes.hpp"
#include "tavro/testing/entry_names.hpp"
#include "tavro/testing/tempdir.hpp"
#include "tavro/user_owned.hpp"

using namespace tavro;

// Under data everything is the user's, but by whole path components: "dat" and "database.db" do
// not match. In config the file name must match to its end, so "settings.env.bak" is not the
// user's. A backslash separates like a slash, and letter case counts.
TEST(UserOwned, TheUsersPathsByExactName) {
  struct Case {
    const char* path;
    bool owned;
  } cases[] = {
      {"config/settings.env", true},
      {"config\\settings.env", true},
      // another file on Linux
      {"Config/Settings.env", false},
      {"CONFIG/PRINTERS.JSON", false},
      {"Data", false},
      {"Runtime/state.json", false},
      {"config/custom_models.json", true},
      {"config/system_prompt.local.md", true},
      {"config/system_prompt.override.md", true},
      {"config/catalog.json", false},
      {"data", true},  // the folder itself
      {"data/", true},
      {"data/logs/launcher.log", true},
      {"data\\x", true},
      {"Data\\x", false},
      {"runtime/state.json", true},
      {"database.db", false},
      {"dat", false},
      {"config/settings.env.bak", false},
      {"tavro-desktop.so", false},  // the program's module, replaced with it
      {"tavro-desktop.so.old", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isUserOwned(c.path), c.owned) << c.path;
}

// Each spelling of an entry comes to one name, the one the user-owned test then sees.
TEST(UserOwned, EachArchiveNameHasOneNormalForm) {
  // A case without a name is a spelling that must be refused. "<refused>" stands in for a missing
  // result, so a wrong refusal shows up in the failure message.
  for (const auto& c : tavro::testing::entryNameCases) {
    auto n = installEntryName(c.stored);
    if (c.name) EXPECT_EQ(n.value_or("<refused>"), c.name) << '"' << c.stored << '"';
    else EXPECT_FALSE(n) << '"' << c.stored << "\" -> " << *n;
  }
  // every spelling of a user's file stays the user's
  for (const char* s : {"./config/settings.env", "config//settings.env", "config/./settings.env", "config\\settings.env",
                        "./data", "data/./x"})
    EXPECT_TRUE(isUserOwned(installEntryName(s).value_or(""))) << s;
}

// Quotes, dollar signs, backticks, percent signs and backslashes have a meaning of their own in an
// Exec line. desktopExec has to escape them and desktopExecProgram has to undo exactly that, or
// the path read back would differ.
TEST(DesktopEntry, TheProgramComesBackFromAnyPath) {
  for (std::string p : {"/opt/Tavro Studio/Tavro-Studio", "/home/a\"b/$HOME/`x`/100%/back\\slash/Tavro-Studio",
                        "/plain/Tavro-Studio"}) {
    std::string exec = platform::desktopExec(p, "--tray");
    EXPECT_EQ(platform::desktopExecProgram(exec), p) << exec;
  }
  // A quote that never closes gives an empty program, not a partial path; without quotes the
  // program ends at the first space.
  EXPECT_EQ(platform::desktopExecProgram("\"/unterminated"), "");
  EXPECT_EQ(platform::desktopExecProgram("/bare/prog --x"), "/bare/prog");
}

TEST(DesktopEntry, TheAutostartEntryKeepsItsForm) {
  // XDG_CONFIG_HOME is pointed at this folder, so the entry is written here and not among the
  // autostart entries of whoever runs the test.
  tavro::testing::TempDir t;
  ::setenv("XDG_CONFIG_HOME", t.path.c_str(), 1);
  ASSERT_FALSE(platform::setAutostart("Tavro Studio", "/opt/t s/Tavro-Studio", "--tray", true));
  // The file name comes from the title: "Tavro Studio" becomes "tavro-studio".
  EXPECT_EQ(readFile(t / "autostart/tavro-studio.desktop").value,
            "[Desktop Entry]\nType=Application\nName=Tavro Studio\nExec=\"/opt/t s/Tavro-Studio\" --tray\n"
            "X-GNOME-Autostart-enabled=true\nTerminal=false\n");
  EXPECT_EQ(platform::autostartCommand("Tavro Studio"), "\"/opt/t s/Tavro-Studio\" --tray");
  // a value is read only from the entry's own group
  tavro::testing::put(t / "x.desktop", "[Other]\nExec=/wrong\n[Desktop Entry]\nName=a\\nb\nExec=/right\n");
  EXPECT_EQ(platform::desktopEntryValue(t / "x.desktop", "Exec"), "/right");
  // Switching off removes the file itself, so the program path and arguments can be empty.
  ASSERT_FALSE(platform::setAutostart("Tavro Studio", "", "", false));
  EXPECT_FALSE(pathExists(t / "autostart/tavro-studio.desktop"));
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(Volumes, MountTableWithEscapesAndTheVolumeOfAPath) {
  // The table writes a space in a path as \040, octal for 32. Five lines give four mounts, because
  // the malformed one is dropped without failing the rest.
  auto t = platform::parseMounts(
      "/dev/sda2 / ext4 rw,relatime 0 0\n"
      "proc /proc proc rw 0 0\n"
      "/dev/sdb1 /mnt/my\\040disk ext4 ro,nosuid 0 0\n"
      "/dev/sdc1 /mnt/my ext4 rw 0 0\n"
      "bad line\n");
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[2].mountPoint, "/mnt/my disk");
  EXPECT_TRUE(t[2].readOnly);
  EXPECT_FALSE(t[0].readOnly);
  // The deepest mount that matches by whole components wins: "/mnt/myother" starts with the
  // letters of "/mnt/my" but lies outside it, so it belongs to "/".
  EXPECT_EQ(platform::mountPointOf(t, "/mnt/my disk/x"), "/mnt/my disk");
  EXPECT_EQ(platform::mountPointOf(t, "/mnt/my/x"), "/mnt/my");
  EXPECT_EQ(platform::mountPointOf(t, "/mnt/myother"), "/");
  EXPECT_TRUE(platform::isLocalDiskType("ext4"));
  EXPECT_FALSE(platform::isLocalDiskType("nfs4"));
  EXPECT_FALSE(platform::isLocalDiskType("tmpfs"));
  // From here on the running system is asked, not the table above, so /proc has to be mounted
  // where the test runs.
  EXPECT_TRUE(platform::isMountPoint("/"));
  EXPECT_TRUE(platform::isMountPoint("/proc"));
  EXPECT_FALSE(platform::isMountPoint("/proc/self/fd"));
  EXPECT_GT(platform::availableBytes("/"), 0u);
  // A path that does not exist gives 0 and no error, so a caller cannot tell it from a volume with
  // no room left.
  EXPECT_EQ(platform::availableBytes("/does/not/exist"), 0u);
}
