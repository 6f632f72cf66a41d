#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "tavro/install_names.hpp"
#include "tavro/install_rights.hpp"
#include "tavro/testing/own_test.hpp"
#include "tavro/testing/tempdir.hpp"

using namespace tavro;

namespace {
unsigned mode(const fs::path& p) {
  struct stat s;
  EXPECT_EQ(::lstat(p.c_str(), &s), 0) << p;
  return s.st_mode & 07777;
}

// An installation (its VERSION there) with a link out of it.
struct Tree {
  tavro::testing::TempDir dir, outside;
  fs::path root = dir / "inst";
  Tree() {
    for (auto* d : {"config", "data/c", "runtime"}) fs::create_directories(root / d);
    tavro::testing::put(root / install_names::versionFile, "1.0");
    tavro::testing::put(root / "data/file", "x");
    fs::create_symlink(outside.path, root / "data/link");
    for (auto& p : {root, root / "config", root / "data", root / "data/c", root / "runtime", outside.path}) ::chmod(p.c_str(), 0755);
  }
};
}  // namespace

TEST(InstallRights, OwnerOnlyFoldersWithoutFollowingLinks) {
  Tree t;
  ASSERT_FALSE(grantInstallDir(t.root));
  for (auto& p : {t.root, t.root / "config", t.root / "data", t.root / "data/c", t.root / "runtime"}) EXPECT_EQ(mode(p), 0700u) << p;
  EXPECT_EQ(mode(t.outside.path), 0755u) << "the link's target is not touched";
  EXPECT_EQ(mode(t.root / "data/file"), 0644u) << "files keep their modes";
  // again on a tree that already has them
  EXPECT_FALSE(grantInstallDir(t.root));
}

// Unpacked into a folder of the user's (~/Downloads), the installation changes the modes of its own
// folders only: the user's folders beside them keep theirs (setgid included), and the root keeps
// its own unless it holds nothing but the installation.
TEST(InstallRights, OnlyTheInstallationsOwnFoldersChange) {
  struct Case {
    const char* what;
    std::vector<std::string> userFolders, userFiles;
    unsigned rootWant;
  } cases[] = {
      {"nothing but the installation", {}, {}, 0700},
      {"the user's folders beside it", {"photos", "shared", "configs"}, {}, 0755},
      {"a file of the user's beside it", {}, {"notes.txt"}, 0755},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tree t;
    for (auto* own : {install_names::program, install_names::versionFile, "README.md"}) tavro::testing::put(t.root / own, "x");
    for (auto& f : c.userFolders) {
      fs::create_directories(t.root / f / "inner");
      ::chmod((t.root / f / "inner").c_str(), 0755);
      ::chmod((t.root / f).c_str(), f == "shared" ? 02775 : 0755);
    }
    for (auto& f : c.userFiles) tavro::testing::put(t.root / f, "mine");
    ASSERT_FALSE(grantInstallDir(t.root));
    EXPECT_EQ(mode(t.root), c.rootWant);
    for (auto& p : {t.root / "config", t.root / "data", t.root / "data/c", t.root / "runtime"}) EXPECT_EQ(mode(p), 0700u) << p;
    for (auto& f : c.userFolders) {
      EXPECT_EQ(mode(t.root / f), f == "shared" ? 02775u : 0755u) << f;
      EXPECT_EQ(mode(t.root / f / "inner"), 0755u) << f;
    }
  }
}

TEST(InstallRights, WalkGoesDepthFirstInNameOrderAndPassesOverWhatFails) {
  Tree t;
  auto root = platform::Dir::open(t.root);
  ASSERT_TRUE(root.ok());
  std::vector<std::string> seen;
  auto record = [&](const platform::Dir& d) {
    seen.push_back(d.path().lexically_relative(t.root).string());
    return Error();
  };
  walkInstallSubdirs(root.value, record);
  EXPECT_EQ(seen, (std::vector<std::string>{"config", "data", "data/c", "runtime"}));
  seen.clear();
  std::vector<std::string> passed;
  walkInstallSubdirs(
      root.value,
      [&](const platform::Dir& d) {
        record(d);
        return d.path().filename() == "data" ? Error::make("cannot change data") : Error();
      },
      [&](const Error& e) { passed.push_back(e.message()); });
  EXPECT_EQ(passed, std::vector<std::string>{"cannot change data"});
  EXPECT_EQ(seen, (std::vector<std::string>{"config", "data", "data/c", "runtime"})) << "the walk goes on";
  EXPECT_EQ(grantInstallDir(t.dir / "missing").message(),
            "open " + (t.dir / "missing").string() + ": No such file or directory");
}

namespace {
// Runs fn as the owner of tree and reports whether it held. Root may read any folder whatever
// its mode, so under root the tree is given to an unprivileged user and fn runs as that user in
// a child process.
// laid, when given, changes the tree once it is the user's.
bool asOwnerOf(const fs::path& tree, const std::function<bool()>& fn, const std::function<void()>& laid = {}) {
  if (::geteuid() != 0) return fn();
  const uid_t nobody = 65534;
  for (auto& e : fs::recursive_directory_iterator(tree)) EXPECT_EQ(::lchown(e.path().c_str(), nobody, nobody), 0);
  EXPECT_EQ(::lchown(tree.c_str(), nobody, nobody), 0);
  if (laid) laid();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
    ::_exit(fn() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
}  // namespace

// A folder of the user's own without the read right (0300) cannot be opened to be walked: it is
// given its mode by name first, so the installation goes on instead of failing on every start.
TEST(InstallRights, FoldersTheOwnerMayNotReadAreGivenTheirRightsToo) {
  Tree t;
  for (auto& p : {t.root / "data/c", t.root / "data", t.root}) ::chmod(p.c_str(), 0300);
  EXPECT_TRUE(asOwnerOf(t.dir.path, [&] {
    Error e = grantInstallDir(t.root);
    if (e) std::fprintf(stderr, "%s\n", e.message().c_str());
    return !e;
  }));
  for (auto& p : {t.root, t.root / "config", t.root / "data", t.root / "data/c", t.root / "runtime"}) EXPECT_EQ(mode(p), 0700u) << p;
  EXPECT_EQ(mode(t.outside.path), 0755u) << "the link's target is not touched";
}

// A folder of another user that the owner may not read is passed over with open's own reason,
// not the refused mode change's, and the walk goes on: it never fails the start.
TEST(InstallRights, AnotherUsersFolderIsPassedOverWithTheReasonOpenGave) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can lay a folder of another user";
  Tree t;
  auto rootsOwn = [&] {
    EXPECT_EQ(::lchown((t.root / "data").c_str(), 0, 0), 0);
    ::chmod((t.root / "data").c_str(), 0700);
  };
  EXPECT_TRUE(asOwnerOf(t.dir.path, [&] {
    std::vector<std::string> passed;
    Error e = grantInstallDir(t.root, installTop(), [&](const Error& p) { passed.push_back(p.message()); });
    if (e) std::fprintf(stderr, "%s\n", e.message().c_str());
    return !e && passed == std::vector<std::string>{"open " + (t.root / "data").string() + ": Permission denied"};
  }, rootsOwn));
  EXPECT_EQ(mode(t.root / "config"), 0700u);
  EXPECT_EQ(mode(t.root / "runtime"), 0700u) << "the walk went on";
}

// A folder that merely bears one of the installation's names (data, config, runtime of the user's
// own in ~/Downloads) is the installation's only when the root shows an installation from before
// this run, or this run made it.
TEST(InstallRights, AFolderThatMerelyBearsAnInstallationsNameIsTheUsers) {
  struct Case {
    const char* what;
    const char* marker;  // laid at the root first; "" for none
    std::vector<std::string> made;
    std::vector<std::string> ours;  // the folders that become owner-only
  } cases[] = {
      {"no installation there", "", {}, {}},
      {"an installation's VERSION", install_names::versionFile, {}, {"config", "data", "data/c", "runtime"}},
      {"an installation's state", "runtime/state.json", {}, {"config", "data", "data/c", "runtime"}},
      {"a folder this run made", "", {"data"}, {"data", "data/c"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    tavro::testing::TempDir dir;
    fs::path root = dir / "Downloads";
    for (auto* d : {"config", "data/c", "runtime", "photos"}) fs::create_directories(root / d);
    if (*c.marker) tavro::testing::put(root / c.marker, "x");
    for (auto* d : {"", "config", "data", "data/c", "runtime", "photos"}) ::chmod((root / d).c_str(), 0755);
    InstallTop own = installTop();
    own.made = c.made;
    ASSERT_FALSE(grantInstallDir(root, own));
    for (auto* d : {"config", "data", "data/c", "runtime"}) {
      bool ours = std::find(c.ours.begin(), c.ours.end(), d) != c.ours.end();
      EXPECT_EQ(mode(root / d), ours ? 0700u : 0755u) << d;
    }
    EXPECT_EQ(mode(root), 0755u) << "the user's photos are there";
  }
}

// On a disk mounted inside the installation (a models disk) the walk changes nothing, its
// lost+found included, nor in a folder of the user's bound there (a bind mount is of the same
// disk); what the walk cannot change is passed over. Run in a user and mount namespace of its
// own, where the test may mount.
TEST(InstallRights, DISABLED_MountsChild) {
  Tree t;
  fs::path disk = t.root / "data/disk", ro = t.root / "config/ro", bound = t.root / "data/pictures";
  fs::path pictures = t.dir / "Pictures";
  fs::create_directories(disk);
  fs::create_directories(ro);
  fs::create_directories(bound);
  fs::create_directories(pictures / "2026");
  for (auto& p : {pictures, pictures / "2026"}) ::chmod(p.c_str(), 02775);
  ASSERT_EQ(::mount(pictures.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount("none", disk.c_str(), "tmpfs", 0, "mode=2775"), 0) << std::strerror(errno);
  fs::create_directories(disk / "lost+found");
  fs::create_directories(disk / "models");
  ::chmod((disk / "models").c_str(), 02775);
  ::chmod(ro.c_str(), 0755);
  ASSERT_EQ(::mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  std::vector<std::string> passed;
  Error e = grantInstallDir(t.root, installTop(), [&](const Error& p) { passed.push_back(p.message()); });
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(mode(disk), 02775u) << "another file system";
  EXPECT_EQ(mode(disk / "models"), 02775u);
  EXPECT_EQ(mode(pictures), 02775u) << "the user's folder bound inside";
  EXPECT_EQ(mode(pictures / "2026"), 02775u);
  // a read-only mount of its own folder is a mount too: left as it is, with nothing to pass over
  EXPECT_EQ(mode(ro), 0755u);
  EXPECT_EQ(passed, std::vector<std::string>{});
  for (auto& p : {t.root / "config", t.root / "data", t.root / "data/c", t.root / "runtime"}) EXPECT_EQ(mode(p), 0700u) << p;
  ::umount2(bound.c_str(), MNT_DETACH);
  ::umount2(ro.c_str(), MNT_DETACH);
  ::umount2(disk.c_str(), MNT_DETACH);
}

TEST(InstallRights, TheWalkStaysOnItsDiskAndPassesOverWhatItCannotChange) {
  int status = tavro::testing::runOwnTest({"/usr/bin/unshare", "--user", "--map-root-user", "--mount"},
                                          "InstallRights.DISABLED_MountsChild");
  EXPECT_TRUE(tavro::testing::ownTestPassed(status)) << "the run in its own mount namespace failed (its output is above)";
}

// The rights walk makes every folder below the root owner-only: a root that is the home folder, or
// holds it, would take the rights of every folder of the home. Without HOME the account's home
// folder is the one.
TEST(InstallRights, ARootIsNeverTheHomeFolderNorAFolderThatHoldsIt) {
  tavro::testing::TempDir t;
  fs::path base = fs::canonical(t.path);
  fs::path alice = base / "home/alice";
  for (auto& d : {alice / "Tavro-Studio", base / "home/alice2", base / "home/bob", base / "mnt/disk"})
    fs::create_directories(d);
  fs::create_directory_symlink(base / "home", base / "homes");
  fs::create_directory_symlink(alice, base / "alice-link");
  auto mounts = [&](const fs::path& p) { return p == base / "mnt/disk"; };
  const std::string isHome = " — домашняя папка", holds = " содержит домашнюю папку ";
  struct Case {
    const char* what;
    std::string dir, home, account, want;
  } cases[] = {
      {"the home folder", alice, alice, "", alice.string() + isHome},
      {"the folder of the homes", base / "home", alice, "", (base / "home").string() + holds + alice.string()},
      {"a folder above it", base, alice, "", base.string() + holds + alice.string()},
      {"a link to the folder of the homes", base / "homes", alice, "", (base / "homes").string() + holds + alice.string()},
      {"a home given through a link", base / "home", base / "alice-link", "",
       (base / "home").string() + holds + (base / "alice-link").string()},
      {"a folder of its own in the home", alice / "Tavro-Studio", alice, "", ""},
      {"a name that only starts like the home", base / "home/alice2", alice, "", ""},
      {"another user's home", base / "home/bob", alice, "", ""},
      {"no HOME: the account's home folder", alice, "", alice, alice.string() + isHome},
      {"no HOME: what holds the account's home", base / "home", "", alice,
       (base / "home").string() + holds + alice.string()},
      {"no HOME: a folder of its own", alice / "Tavro-Studio", "", alice, ""},
      {"a relative HOME: the account's home folder", alice, "rel/home", alice, alice.string() + isHome},
      {"a home of \"/\" holds no root: the account's counts", base / "home/bob", "/", alice, ""},
      {"a home of \"/\" and the account's", base / "home", "/", alice, (base / "home").string() + holds + alice.string()},
      {"no home anywhere: nothing to hold", base / "home", "", "", ""},
      {"the file system's root", "/", alice, "", "/ — корень файловой системы"},
      {"a mount point", base / "mnt/disk", alice, "", (base / "mnt/disk").string() + " — корень файловой системы"},
  };
  for (auto& c : cases) {
    std::string account = c.account;
    EXPECT_EQ(refusedRoot(c.dir, c.home, mounts, [&] { return account; }), c.want) << c.what;
  }
}
