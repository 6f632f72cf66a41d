/*
 * Covers whole-file reads and writes and the path checks that keep a name inside a root folder.
 * The write tests look at the target and its folder after a success and after a failure. The path
 * tests are tables, where a refusal must carry errUnsafePath.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tavro/files.hpp"
#include "tavro/safepath.hpp"

using namespace tavro;

namespace {
fs::path tempDir() {
  char t[] = "/tmp/tavro-test-XXXXXX";
  return fs::path(mkdtemp(t));
}
}  // namespace

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemp) {
  fs::path d = tempDir();
  fs::path f = d / "a.json";
  ASSERT_TRUE(writeFile(f, "old").ok());
  ASSERT_TRUE(writeAtomic(f, "new content", 0600).ok());
  EXPECT_EQ(readFile(f).value, "new content");
  struct stat st;
  stat(f.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A single entry means the temporary file is gone and only a.json remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator()), 1);
  fs::remove_all(d);
}

TEST(Files, FailedTempWriteLeavesTargetWhole) {
  fs::path d = tempDir();
  fs::path f = d / "s.env";
  ASSERT_TRUE(writeFile(f, "A=1\n").ok());
  // the temporary path is a folder: the write fails before any rename
  fs::create_directory(d / "s.env.tmp");
  // Nothing has made the folder x, so the temporary file cannot be opened.
  EXPECT_FALSE(writeViaTemp(f, d / "s.env.tmp" / "x" / "y", "A=2\n", 0600).ok());
  EXPECT_EQ(readFile(f).value, "A=1\n");
  fs::remove_all(d);
}

TEST(Files, MissingFileIsNotExist) {
  auto r = readFile("/nonexistent/tavro/x");
  EXPECT_TRUE(r.err.is(errNotExist()));
}

// "/a/bc" begins with the text "/a/b" but is another name, so it is outside. A root contains
// itself, its closing slash makes no difference, and an empty root contains nothing.
TEST(SafeJoin, WithinIsByWholeNames) {
  struct Case {
    const char* path;
    const char* root;
    bool within;
  } cases[] = {
      {"/a/b", "/a/b", true}, {"/a/b/c", "/a/b", true}, {"/a/bc", "/a/b", false}, {"/a", "/a/b", false},
      {"/a/b", "/", true},    {"/a/b/c", "/a/b/", true}, {"/a/b", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isWithin(c.path, c.root), c.within) << c.path << " in " << c.root;
}

// A backslash separates names as a slash does. "a/.." is refused although it only leads back to
// the root.
TEST(SafeJoin, RefusesEscapes) {
  struct C {
    const char* rel;
    bool ok;
    const char* want;
  } cases[] = {
      {"models/a.safetensors", true, "/r/models/a.safetensors"},
      {"a\\b.txt", true, "/r/a/b.txt"},
      {"./x", true, "/r/x"},
      {"../x", false, ""},
      {"a/../../x", false, ""},
      {"a/..", false, ""},
      {"/etc/passwd", false, ""},
      {"\\\\server\\share", false, ""},
      {"C:\\x", false, ""},
      {"c:x", false, ""},
      {"a\nb", false, ""},
      {"", false, ""},
  };
  for (auto& c : cases) {
    auto r = safeJoin("/r", c.rel);
    EXPECT_EQ(r.ok(), c.ok) << c.rel;
    if (c.ok) EXPECT_EQ(r.value.string(), c.want) << c.rel;
    else EXPECT_TRUE(r.err.is(errUnsafePath()));
  }
}
