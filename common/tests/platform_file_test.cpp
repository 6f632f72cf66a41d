/*
 * Exercises file opening, reading, writing, resizing, folder listing and entry handling against
 * real files on disk. Each test works in a TempDir of its own, so no state passes between tests,
 * but within a test the steps build on each other: later expectations depend on what earlier
 * writes, links and renames left behind. Results carry either a value or an error, and the tests
 * check both, including that a message begins with the name of the failed call.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tavro/files.hpp"
#include "tavro/platform/file.hpp"

using namespace tavro;
using platform::EntryType;
using platform::File;

namespace {

// mkdtemp rewrites the X's in place, which is why the template is a local array and not a string
// literal. The folder and all below it go when the test's scope ends, also after a failed ASSERT,
// which returns early.
struct TempDir {
  fs::path path;
  TempDir() {
    char t[] = "/tmp/tavro-file-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(path); }
};

}  // namespace

TEST(PlatformFile, OpenFlagsDoWhatTheyName) {
  TempDir t;
  const fs::path f = t.path / "f", link = t.path / "link";
  ASSERT_TRUE(writeFile(f, "abc").ok());
  fs::create_symlink(f, link);
  struct Case {
    const char* name;
    fs::path at;
    unsigned flags;
    std::string write;  // written when the open succeeds
    bool opens;
    std::string after;  // the file's text afterwards
  };
  // The order matters, since all cases share one file: abc becomes abcde, then x, then Y, stays Y
  // through the two refused opens, and ends as YL. A new case must fit the text left by the one
  // before it.
  const std::vector<Case> cases = {
      {"append adds at the end", f, File::Write | File::Append, "de", true, "abcde"},
      {"truncate empties first", f, File::Write | File::Truncate, "x", true, "x"},
      {"plain write starts at the front", f, File::Write, "Y", true, "Y"},
      {"exclusive refuses an existing file", f, File::Write | File::Create | File::Exclusive, "z", false, "Y"},
      {"no-follow refuses a link", link, File::Write | File::NoFollow, "z", false, "Y"},
      {"a link is followed otherwise", link, File::Write | File::Append, "L", true, "YL"},
      {"missing without create fails", t.path / "none", File::Write, "", false, "YL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = File::open(c.at, c.flags);
    EXPECT_EQ(o.ok(), c.opens) << o.err.message();
    if (o.ok()) {
      EXPECT_TRUE(o.value.write(c.write).ok());
    }
    EXPECT_EQ(readFile(f).value, c.after);
  }
  auto missing = File::open(t.path / "none", File::Read);
  EXPECT_TRUE(missing.err.is(errNotExist())) << missing.err.message();
  // rfind with start 0 can match only at the front, so this tests a prefix and leaves the system's
  // wording after it open.
  EXPECT_EQ(missing.err.message().rfind("open " + (t.path / "none").string() + ": ", 0), 0u) << missing.err.message();
}

TEST(PlatformFile, ReadsWritesAtOffsetsResizesAndCloses) {
  TempDir t;
  const fs::path f = t.path / "f";
  auto o = File::open(f, File::Read | File::Write | File::Create, 0600);
  ASSERT_TRUE(o.ok()) << o.err.message();
  File file = std::move(o.value);
  // Growing the empty file fills it with zero bytes. The writes below cover offsets 0 to 3, so
  // bytes 4 and 5 stay zero in the later read.
  ASSERT_TRUE(file.resize(6).ok());
  EXPECT_EQ(file.size(), 6);
  ASSERT_TRUE(file.write("cd", 2).ok());
  ASSERT_TRUE(file.write("ab", 0).ok());
  ASSERT_TRUE(file.syncData().ok());
  ASSERT_TRUE(file.sync().ok());
  char buf[16];
  auto n = file.read(buf, sizeof buf);  // the position is still at 0: offset writes leave it
  ASSERT_TRUE(n.ok());
  // The explicit length 6 keeps the two trailing zero bytes, which a plain literal conversion
  // would drop at the first one.
  EXPECT_EQ(std::string(buf, n.value), std::string("abcd\0\0", 6));
  EXPECT_EQ(file.read(buf, sizeof buf).value, 0u);
  EXPECT_TRUE(file.close().ok());
  EXPECT_FALSE(file.isOpen());
  EXPECT_TRUE(file.close().ok());  // closing twice is harmless
  EXPECT_EQ(platform::fileSize(f), 6);
  ASSERT_TRUE(platform::resizeFile(f, 2).ok());
  EXPECT_EQ(readFile(f).value, "ab");
  EXPECT_EQ(platform::fileSize(t.path / "none"), -1);
  EXPECT_TRUE(platform::resizeFile(t.path / "none", 0).is(errNotExist()));
}

TEST(PlatformFile, EntriesAreSeenWithoutFollowingLinks) {
  TempDir t;
  ASSERT_TRUE(writeFile(t.path / "run", "#!/bin/sh\n", 0755).ok());
  ASSERT_TRUE(writeFile(t.path / "data", "12345", 0644).ok());
  ASSERT_TRUE(platform::makeFolder(t.path / "dir", 0755).ok());
  ASSERT_TRUE(platform::makeFolder(t.path / "dir", 0755).ok());  // there already: fine
  ASSERT_TRUE(platform::makeSymlink("data", t.path / "ln").ok());
  ASSERT_TRUE(platform::makeHardLink(t.path / "data", t.path / "hard").ok());
  struct Case {
    const char* name;
    EntryType type;
    int64_t size;  // -1: not compared
    bool executes;
  };
  // A link's size is the length of its target text, 4 for "data", and Linux gives links full
  // permissions, so it counts as executable. A folder's size depends on the file system.
  const std::vector<Case> cases = {
      {"run", EntryType::File, 10, true},    {"data", EntryType::File, 5, false}, {"hard", EntryType::File, 5, false},
      {"dir", EntryType::Folder, -1, true},  {"ln", EntryType::Link, 4, true},    {"none", EntryType::None, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = platform::entryAt(t.path / c.name);
    ASSERT_TRUE(e.ok()) << e.err.message();
    EXPECT_EQ(e.value.type, c.type);
    if (c.size >= 0) {
      EXPECT_EQ(e.value.size, c.size);
    }
    EXPECT_EQ(e.value.ownerExecutes, c.executes);
  }
  // below a file there is nothing to look at: an error, not "none"
  auto below = platform::entryAt(t.path / "data" / "x");
  EXPECT_FALSE(below.ok());
  EXPECT_EQ(below.err.message().rfind("lstat ", 0), 0u) << below.err.message();

  EXPECT_TRUE(platform::removeEntry(t.path / "ln").ok());
  EXPECT_EQ(readFile(t.path / "data").value, "12345");  // the link went, not its target
  EXPECT_TRUE(platform::removeEntry(t.path / "ln").is(errNotExist()));
  // The rename replaces the existing script, so run now holds 12345. It also occupies the name
  // that the symlink call below then fails on.
  EXPECT_TRUE(platform::renameEntry(t.path / "data", t.path / "run").ok());
  EXPECT_EQ(readFile(t.path / "run").value, "12345");
  EXPECT_TRUE(platform::makeSymlink("x", t.path / "run").message().starts_with("symlink "));
}

// A folder that cannot be read to its end is an error, never a shorter listing: here the
// listing's handle is swapped for a plain file's while it is being read, so the read after its
// last entry fails as a disk's failing read would.
TEST(PlatformFile, AFolderReadOnlyInPartIsAnError) {
  TempDir t;
  fs::path dir = t.path / "dir";
  ASSERT_TRUE(platform::makeFolder(dir, 0755).ok());
  ASSERT_TRUE(writeFile(dir / "a.safetensors", "1234", 0644).ok());
  auto whole = platform::listFolder(dir, {});
  ASSERT_TRUE(whole.ok()) << whole.err.message();
  ASSERT_EQ(whole.value.size(), 1u);
  EXPECT_EQ(whole.value[0].name, "a.safetensors");
  bool swapped = false;
  auto part = platform::listFolder(dir, [&](const std::string&, EntryType) {
    for (auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      // The links in /proc show resolved paths, hence canonical. An entry whose link can't be read
      // yields an empty path and is skipped.
      if (fs::read_symlink(e.path(), ec) != fs::canonical(dir)) continue;
      int plain = ::open((dir / "a.safetensors").c_str(), O_RDONLY | O_CLOEXEC);
      // dup2 puts the plain file under the listing's own descriptor number, so the next directory
      // read hits something that is no folder.
      swapped = plain >= 0 && ::dup2(plain, std::stoi(e.path().filename().string())) >= 0;
      ::close(plain);
      break;
    }
    return false;
  });
  // Without the swap, the checks below would say nothing about a failing read.
  ASSERT_TRUE(swapped);
  EXPECT_FALSE(part.ok()) << "a listing of " << part.value.size() << " entries was taken for the whole";
  EXPECT_TRUE(part.value.empty());
  EXPECT_EQ(part.err.message().rfind("readdir ", 0), 0u) << part.err.message();
}
