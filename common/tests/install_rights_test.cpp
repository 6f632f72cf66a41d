#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tavro/install_rights.hpp"
#include "tavro/testing/tempdir.hpp"

using namespace tavro;

namespace {
unsigned mode(const fs::path& p) {
  struct stat s;
  EXPECT_EQ(::lstat(p.c_str(), &s), 0) << p;
  return s.st_mode & 07777;
}

struct Tree {
  tavro::testing::TempDir dir, outside;
  fs::path root = dir / "inst";
  Tree() {
    for (auto* d : {"a", "b/c", "z"}) fs::create_directories(root / d);
    tavro::testing::put(root / "b/file", "x");
    fs::create_symlink(outside.path, root / "b/link");
    for (auto& p : {root, root / "a", root / "b", root / "b/c", root / "z", outside.path}) ::chmod(p.c_str(), 0755);
  }
};
}  // namespace

TEST(InstallRights, OwnerOnlyFoldersWithoutFollowingLinks) {
  Tree t;
  ASSERT_FALSE(grantInstallDir(t.root));
  for (auto& p : {t.root, t.root / "a", t.root / "b", t.root / "b/c", t.root / "z"}) EXPECT_EQ(mode(p), 0700u) << p;
  EXPECT_EQ(mode(t.outside.path), 0755u) << "the link's target is not touched";
  EXPECT_EQ(mode(t.root / "b/file"), 0644u) << "files keep their modes";
  // again on a tree that already has them
  EXPECT_FALSE(grantInstallDir(t.root));
}

TEST(InstallRights, WalkGoesDepthFirstInNameOrderAndStopsAtTheFirstError) {
  Tree t;
  auto root = platform::Dir::open(t.root);
  ASSERT_TRUE(root.ok());
  std::vector<std::string> seen;
  auto record = [&](const platform::Dir& d) {
    seen.push_back(d.path().lexically_relative(t.root).string());
    return Error();
  };
  ASSERT_FALSE(walkInstallSubdirs(root.value, record));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "b/c", "z"}));
  seen.clear();
  Error e = walkInstallSubdirs(root.value, [&](const platform::Dir& d) {
    record(d);
    return d.path().filename() == "b" ? Error::make("stop here") : Error();
  });
  EXPECT_EQ(e.message(), "stop here");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(grantInstallDir(t.dir / "missing").message(),
            "open " + (t.dir / "missing").string() + ": No such file or directory");
}
