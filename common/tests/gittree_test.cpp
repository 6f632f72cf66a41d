/*
 * Compares gitTreeId, which works from a folder on disk, with the tree id git itself gives for the
 * same content. The fixture repository is changed and committed step by step, then exported as an
 * archive and unpacked again. Only files, their modes and links count, so folders without files
 * leave the id alone.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <functional>

#include "tavro/archive.hpp"
#include "tavro/files.hpp"
#include "tavro/gittree.hpp"
#include "tavro/testing/git_fixture.hpp"

using namespace tavro;
using tavro::testing::GitRepo;

namespace {

// Removes its folder when the test ends, also when an ASSERT returns early.
struct Dir {
  fs::path p;
  Dir() {
    char t[] = "/tmp/tavro-gittree-XXXXXX";
    p = ::mkdtemp(t);
  }
  ~Dir() { fs::remove_all(p); }
};

}  // namespace

TEST(GitTreeId, EqualsGitsOwnIdForEveryShapeOfTheFixture) {
  Dir d;
  GitRepo repo(d.p);
  repo.layFixture();
  repo.commit();
  // folders git cannot see change nothing
  fs::create_directories(repo.work() / "empty/inner");
  fs::create_directories(repo.work() / "a/b/none");
  auto id = gitTreeId(repo.work());
  ASSERT_FALSE(id.err) << id.err.message();
  EXPECT_EQ(id.value, repo.rev("HEAD^{tree}"));

  // each change gives another id, and still git's
  struct Case {
    const char* what;
    std::function<void(GitRepo&)> change;
  };
  // The changes pile up in one repository, so their order matters. Git sorts a folder as if its
  // name ended in a slash, which puts folder a after a.b and before a0; turning a0 into a folder
  // tests that order again.
  const Case cases[] = {
      {"one byte", [](GitRepo& r) { r.put("a/b/c/deep.txt", "Deep\n"); }},
      {"a mode (git reads the owner's bit)", [](GitRepo& r) { ::chmod((r.work() / "a.b").c_str(), 0744); }},
      {"a missing file", [](GitRepo& r) { fs::remove(r.work() / "a-b"); }},
      {"an extra file", [](GitRepo& r) { r.put("a/b/new.txt", ""); }},
      {"a link's target", [](GitRepo& r) { r.link("latest", "a.b"); }},
      {"a file that becomes a folder", [](GitRepo& r) {
         fs::remove(r.work() / "a0");
         r.put("a0/inside", "x\n");
       }},
  };
  std::string before = id.value;
  for (const auto& c : cases) {
    c.change(repo);
    repo.commit(c.what);
    auto now = gitTreeId(repo.work());
    ASSERT_FALSE(now.err) << c.what;
    EXPECT_NE(now.value, before) << c.what;
    EXPECT_EQ(now.value, repo.rev("HEAD^{tree}")) << c.what;
    before = now.value;
  }
}

TEST(GitTreeId, AnArchiveUnpackedByUsHasItsCommitsTree) {
  Dir d;
  GitRepo repo(d.p / "repo");
  repo.layFixture();
  std::string commit = repo.commit();
  (void)writeFile(d.p / "src.tar.gz", repo.archive(commit, "ComfyUI-" + commit + "/", "tar.gz"));
  // The archive keeps everything under one top folder, and the files must land directly in out
  // without it, or the tree would gain a level.
  ASSERT_FALSE(untarGz(d.p / "src.tar.gz", d.p / "out", true));
  // Git stores a link as its target's text, so a link unpacked as a copy would change the id.
  EXPECT_TRUE(fs::is_symlink(d.p / "out/latest"));
  auto id = gitTreeId(d.p / "out");
  ASSERT_FALSE(id.err) << id.err.message();
  EXPECT_EQ(id.value, repo.rev("HEAD^{tree}"));
}

TEST(GitTreeId, AnEmptyFolderIsTheEmptyTreeAndAMissingOneAnError) {
  Dir d;
  fs::create_directories(d.p / "none/deeper");
  EXPECT_EQ(gitTreeId(d.p).value, "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
  EXPECT_TRUE(gitTreeId(d.p / "missing").err);
  // A pipe has no form in a git tree, so it must give an error naming it and not be passed over.
  ASSERT_EQ(::mkfifo((d.p / "pipe").c_str(), 0600), 0);
  auto fifo = gitTreeId(d.p);
  ASSERT_TRUE(fifo.err);
  EXPECT_NE(fifo.err.message().find("pipe"), std::string::npos) << fifo.err.message();
}
