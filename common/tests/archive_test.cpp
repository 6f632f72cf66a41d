/*
 * Tests of unzip() and untarGz() on real archives, which libarchive writes from short entry lists.
 * A test describes its entries, run() packs and unpacks them, and tree() turns the resulting
 * folder into a map that one comparison can check in full. Besides the laid-out files, the tests
 * pin the error texts and what remains on disk after a refusal. A neighbouring folder shows
 * whether anything was written outside the destination.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "tavro/archive.hpp"
#include "tavro/files.hpp"

using namespace tavro;

namespace {

enum class Form { Zip, TarGz, TarZst, TarXz };

const char* formName(Form f) {
  switch (f) {
    case Form::Zip: return "zip";
    case Form::TarGz: return "tar.gz";
    case Form::TarZst: return "tar.zst";
    case Form::TarXz: return "tar.xz";
  }
  return "?";
}

// One archive entry: 'f' file (data = content), 'd' folder, 'l' symbolic link
// and 'h' hard link (data = target).
struct Entry {
  std::string name;
  char type = 'f';
  // Content is written for 'f' only; a folder ignores this field.
  std::string data;
  unsigned mode = 0644;
};

// Archives are written as a UTF-8 system writes them, whatever locale the test runs in.
struct Utf8Thread {
  locale_t own = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // uselocale() changes the calling thread alone and returns what was set before, which the
  // destructor puts back before it frees the new locale.
  locale_t prev = uselocale(own);
  ~Utf8Thread() {
    uselocale(prev);
    freelocale(own);
  }
};

// Returns void because the ASSERT macros need it. Entries are stored in the order given, and many
// tests depend on that order.
void writeArchive(const fs::path& out, Form form, const std::vector<Entry>& entries) {
  Utf8Thread utf8;
  ASSERT_NE(utf8.own, static_cast<locale_t>(0));
  struct archive* a = archive_write_new();
  if (form == Form::Zip) {
    ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
  } else {
    // Pax lets a tar carry names that the plain header cannot hold, such as the Cyrillic ones
    // below.
    ASSERT_EQ(archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
    int r = form == Form::TarGz ? archive_write_add_filter_gzip(a)
            : form == Form::TarZst ? archive_write_add_filter_zstd(a)
                                   : archive_write_add_filter_xz(a);
    ASSERT_EQ(r, ARCHIVE_OK);
  }
  // Format and filter must be chosen before the archive is opened.
  ASSERT_EQ(archive_write_open_filename(a, out.c_str()), ARCHIVE_OK);
  for (const auto& en : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, en.name.c_str());
    archive_entry_set_perm(e, en.mode);
    switch (en.type) {
      case 'd': archive_entry_set_filetype(e, AE_IFDIR); break;
      case 'l':
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, en.data.c_str());
        break;
      case 'h':
        // A tar hard link is a regular entry that carries a target name and no content of its own,
        // so no size is set.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, en.data.c_str());
        break;
      default:
        archive_entry_set_filetype(e, AE_IFREG);
        // The size goes into the header, so it must be known before the header is written.
        archive_entry_set_size(e, static_cast<la_int64_t>(en.data.size()));
    }
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << en.name;
    if (en.type == 'f' && !en.data.empty()) {
      ASSERT_EQ(archive_write_data(a, en.data.data(), en.data.size()), static_cast<la_ssize_t>(en.data.size()));
    }
    archive_entry_free(e);
  }
  // Closing writes the end of the archive, for a zip its central directory, so a failure here
  // matters as much as one while writing data.
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

// What a folder holds: "f:<content>" ("fx:" when executable), "d", or "l:<target>".
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  // A destination that was never created counts as an empty tree, so tests can compare with Tree{}
  // whether or not the extraction made the folder.
  if (!fs::exists(root)) return out;
  // The iterator does not descend into linked folders, so a link shows up as one item and what it
  // points to is not listed.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    // lstat() describes the link itself; stat() would report its target and fail on a dangling
    // link.
    struct stat st;
    ::lstat(it->path().c_str(), &st);
    if (S_ISLNK(st.st_mode)) out[rel] = "l:" + fs::read_symlink(it->path()).string();
    else if (S_ISDIR(st.st_mode)) out[rel] = "d";
    else out[rel] = std::string((st.st_mode & 0100) ? "fx:" : "f:") + readFile(it->path()).value;
  }
  return out;
}

using Tree = std::map<std::string, std::string>;

// All three tar compressions go through untarGz(), whatever its name says.
Error extract(Form form, const fs::path& archivePath, const fs::path& dest, bool strip) {
  return form == Form::Zip ? unzip(archivePath, dest, strip) : untarGz(archivePath, dest, strip);
}

// Expected starts of the error messages. The entry name follows as the archive stores it, before
// any stripping.
const char* pathErr = "недопустимый путь в архиве: ";
const char* linkErr = "в архиве Python ссылка, её нельзя распаковать: ";

// A scratch folder per test: work/ holds the archive, out/dest is the
// destination and out/victim a folder beside it that must stay empty.
class Archive : public ::testing::Test {
 protected:
  // mkdtemp() fills in the X's in place, hence the writable array. dest is left for the extraction
  // to create; "../victim" seen from dest reaches the victim folder.
  void SetUp() override {
    char t[] = "/tmp/tavro-archive-XXXXXX";
    root = fs::path(mkdtemp(t));
    dest = root / "out" / "dest";
    victim = root / "out" / "victim";
    fs::create_directories(victim);
  }
  void TearDown() override { fs::remove_all(root); }

  // dest is not cleared here. A test that needs a fresh destination removes it itself, and some
  // put files there first.
  Error run(Form form, const std::vector<Entry>& entries, bool strip) {
    fs::path file = root / (std::string("a.") + formName(form));
    fs::remove(file);
    writeArchive(file, form, entries);
    return extract(form, file, dest, strip);
  }

  fs::path root, dest, victim;
};

const Form kAllForms[] = {Form::Zip, Form::TarGz, Form::TarZst, Form::TarXz};
const Form kTarForms[] = {Form::TarGz, Form::TarZst, Form::TarXz};

}  // namespace

TEST_F(Archive, EveryFormLaysTheSameTreeWithAndWithoutTheTopFolder) {
  const std::vector<Entry> entries = {
      {"top/", 'd', "", 0755},
      {"top/run.py", 'f', "print(1)\n", 0644},
      {"top/lib/", 'd', "", 0755},
      {"top/bin/tool", 'f', "#!/bin/sh\n", 0755},
      {"README", 'f', "hi", 0644},
  };
  // Stripping removes the first folder of each name, so "top/" leaves nothing to create and
  // "README", which lies outside a folder, is skipped. "top/bin" has no entry of its own: it must
  // be made as the parent of the tool.
  const Tree stripped = {{"run.py", "f:print(1)\n"}, {"lib", "d"}, {"bin", "d"}, {"bin/tool", "fx:#!/bin/sh\n"}};
  const Tree whole = {{"top", "d"},         {"top/run.py", "f:print(1)\n"}, {"top/lib", "d"},
                      {"top/bin", "d"},     {"top/bin/tool", "fx:#!/bin/sh\n"}, {"README", "f:hi"}};
  for (Form form : kAllForms) {
    for (bool strip : {true, false}) {
      fs::remove_all(dest);
      Error err = run(form, entries, strip);
      EXPECT_TRUE(err.ok()) << formName(form) << ": " << err.message();
      EXPECT_EQ(tree(dest), strip ? stripped : whole) << formName(form) << " strip=" << strip;
    }
  }
}

TEST_F(Archive, EntryNamesAreCheckedAndPlaced) {
  // Stripping comes before the check: "../evil.txt" loses its ".." and lands as "evil.txt", while
  // "a/../../b" still holds one and is refused. Any ".." counts, even within "so.long..name". A
  // tar name may lose one leading slash, where a zip name with one is refused. A leading "./" does
  // not count as the top folder, so "./top/file" becomes "file".
  struct C {
    Form form;
    bool strip;
    const char* name;
    const char* error;  // nullptr: written where `lands` says
    const char* lands;
  } cases[] = {
      {Form::Zip, false, "../evil.txt", pathErr, nullptr},
      {Form::Zip, true, "../evil.txt", nullptr, "evil.txt"},
      {Form::Zip, false, "/etc/evil.txt", pathErr, nullptr},
      {Form::TarGz, false, "a/../../b", pathErr, nullptr},
      {Form::TarGz, true, "a/../../b", pathErr, nullptr},
      {Form::TarZst, false, "so.long..name", pathErr, nullptr},
      {Form::TarGz, false, "/abs/file", nullptr, "abs/file"},
      {Form::TarGz, false, "./top/file", nullptr, "top/file"},
      {Form::TarXz, true, "./top/file", nullptr, "file"},
      {Form::TarGz, false, "//abs/file", pathErr, nullptr},
      {Form::TarGz, false, "данные/файл", nullptr, "данные/файл"},
      {Form::Zip, false, "данные/файл", nullptr, "данные/файл"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dest);
    Error err = run(c.form, {{c.name, 'f', "x"}}, c.strip);
    std::string what = std::string(formName(c.form)) + " " + c.name + " strip=" + (c.strip ? "1" : "0");
    // A refused name must be reported as stored and must leave nothing behind, not even a parent
    // folder.
    if (c.error) {
      EXPECT_EQ(err.message(), std::string(c.error) + c.name) << what;
      EXPECT_EQ(tree(dest), Tree{}) << what;
    } else {
      EXPECT_TRUE(err.ok()) << what << ": " << err.message();
      EXPECT_EQ(tree(dest).count(c.lands), 1u) << what;
    }
    EXPECT_EQ(tree(victim), Tree{}) << what;
  }
}

// With stripping on, names that have nothing below the top folder are passed over without an
// error, so an archive made only of them succeeds and leaves no files.
TEST_F(Archive, SkippedNamesWriteNothing) {
  for (Form form : kTarForms) {
    fs::remove_all(dest);
    EXPECT_TRUE(run(form, {{"./", 'd', ""}, {".", 'd', ""}, {"README", 'f', "x"}}, true).ok());
    EXPECT_EQ(tree(dest), Tree{}) << formName(form);
  }
  EXPECT_TRUE(run(Form::Zip, {{"top/", 'd', ""}, {"README", 'f', "x"}}, true).ok());
  EXPECT_EQ(tree(dest), Tree{});
}

// Stripped of "top/", the name leaves "./", the destination itself. Zip refuses that, where the
// tar forms pass over a "./" entry.
TEST_F(Archive, ZipEntryNamingTheDestinationItselfIsRefused) {
  // the writer stores the folder as "top/./"
  Error err = run(Form::Zip, {{"top/", 'd', ""}, {"top/.", 'd', ""}}, true);
  EXPECT_EQ(err.message(), std::string(pathErr) + "top/./");
}

// Entries are unpacked in order and not rolled back: "a" and "d/b" stay, "c" is never reached. An
// error therefore does not mean that the destination is empty.
TEST_F(Archive, AFailureMidwayKeepsTheEntriesBeforeIt) {
  for (Form form : {Form::Zip, Form::TarGz}) {
    fs::remove_all(dest);
    Error err = run(form, {{"a", 'f', "1"}, {"d/b", 'f', "2"}, {"../bad", 'f', "3"}, {"c", 'f', "4"}}, false);
    EXPECT_EQ(err.message(), std::string(pathErr) + "../bad") << formName(form);
    EXPECT_EQ(tree(dest), (Tree{{"a", "f:1"}, {"d", "d"}, {"d/b", "f:2"}})) << formName(form);
  }
}

// A target counts from the folder of the link after stripping, here bin/. So "../lib/..." stays
// inside, ".." is the destination and "../../victim/x" lands beside it. The target need not exist
// yet: python3.11 comes later in the archive and the library never does.
TEST_F(Archive, TarLinksInsideAreMadeAndLinksLeavingAreRefused) {
  struct C {
    const char* target;
    bool ok;
  } cases[] = {
      {"python3.11", true},
      {"../lib/libpython3.11.so", true},
      {"./python3.11", true},
      {"../../victim/x", false},
      {"../..", false},
      {"..", true},  // the destination itself
      {"/usr/bin/python3", false},
      {"", false},
  };
  for (const auto& c : cases) {
    fs::remove_all(dest);
    Error err = run(Form::TarGz, {{"python/bin/python3", 'l', c.target}, {"python/bin/python3.11", 'f', "elf", 0755}},
                    true);
    if (c.ok) {
      EXPECT_TRUE(err.ok()) << c.target << ": " << err.message();
      // Stripping changes the entry's name only; the link text is kept to the letter.
      EXPECT_EQ(tree(dest)["bin/python3"], std::string("l:") + c.target);
    } else {
      EXPECT_EQ(err.message(), std::string(linkErr) + "python/bin/python3") << c.target;
      EXPECT_EQ(tree(dest), Tree{}) << c.target;
    }
  }
  EXPECT_EQ(tree(victim), Tree{});
}

TEST_F(Archive, NothingIsWrittenThroughALinkThatLeadsOut) {
  // each link passes the name test alone; together up/../victim leads out
  fs::create_directories(victim / "sub");
  // By its text "a/up/../victim" is a/victim, which is inside. On disk a/up leads to the
  // destination, ".." goes one above it, and b ends in the victim folder. The files behind b must
  // be refused on where b really leads.
  Error err = run(Form::TarGz,
                  {{"a/up", 'l', ".."}, {"b", 'l', "a/up/../victim"}, {"b/evil", 'f', "x"}, {"b/sub/evil", 'f', "x"}},
                  false);
  EXPECT_EQ(err.message(), std::string(pathErr) + "b/evil");
  EXPECT_EQ(tree(victim), (Tree{{"sub", "d"}}));
  // the link leading out does not stay behind
  EXPECT_EQ(tree(dest), (Tree{{"a", "d"}, {"a/up", "l:.."}}));

  // made in the other order, the first link only leads out once the second exists
  fs::remove_all(dest);
  // No file is written through b here, so the error comes from the link itself: b looks harmless
  // when it is made and leads out only after a/up exists. That calls for a look at the links once
  // the entries are done.
  err = run(Form::TarGz, {{"b", 'l', "a/up/../victim"}, {"a/up", 'l', ".."}}, false);
  EXPECT_EQ(err.message(), std::string(linkErr) + "b");
  EXPECT_EQ(tree(dest), (Tree{{"a", "d"}, {"a/up", "l:.."}}));

  // a link already in the destination is no way out either
  fs::remove_all(dest);
  fs::create_directories(dest);
  // This link comes from the disk and not from the archive, so a check of the archive's own links
  // would miss it.
  fs::create_directory_symlink("../victim", dest / "old");
  err = run(Form::Zip, {{"old/evil", 'f', "x"}}, false);
  EXPECT_EQ(err.message(), std::string(pathErr) + "old/evil");
  EXPECT_EQ(tree(victim), (Tree{{"sub", "d"}}));
}

TEST_F(Archive, EveryLinkThatLeadsOutIsRemovedNotOnlyTheFirst) {
  // each passes the name test alone; through a/up, b, c and d/e all lead out
  fs::create_directories(victim / "sub");
  // "d/e" starts in d, goes over a/up to the destination and from there to the victim folder; "c"
  // ends one level deeper. "keep" points to a folder inside and shows that the cleanup spares good
  // links.
  Error err = run(Form::TarGz,
                  {{"a/up", 'l', ".."},
                   {"b", 'l', "a/up/../victim"},
                   {"c", 'l', "a/up/../victim/sub"},
                   {"d/e", 'l', "../a/up/../victim"},
                   {"keep", 'l', "a"}},
                  false);
  EXPECT_EQ(err.message(), std::string(linkErr) + "b") << "the first one is told";
  // The folder d stays although its only link is gone: links are removed, not their parents.
  EXPECT_EQ(tree(dest), (Tree{{"a", "d"}, {"a/up", "l:.."}, {"d", "d"}, {"keep", "l:a"}}));
  EXPECT_EQ(tree(victim), (Tree{{"sub", "d"}}));
}

TEST_F(Archive, AFileReplacesWhatIsAtItsPlaceWithoutFollowingIt) {
  // a link entry followed by a file of the same name: the file wins
  EXPECT_TRUE(run(Form::TarGz, {{"bin/python3", 'l', "python3.11"}, {"bin/python3", 'f', "py"}}, false).ok());
  EXPECT_EQ(tree(dest), (Tree{{"bin", "d"}, {"bin/python3", "f:py"}}));

  fs::remove_all(dest);
  writeFile(victim / "file", "keep");
  fs::create_directories(dest);
  // Writing through this link would change the victim's file, so "keep" at the end proves that the
  // link itself was replaced.
  fs::create_symlink("../victim/file", dest / "linked");
  writeFile(dest / "tool", "old", 0644);
  // The second round unpacks over the results of the first, so the zip run meets the link and the
  // old tool, and the tar run plain files. "fx" shows that the mode comes from the entry and not
  // from the file that was there.
  for (Form form : {Form::Zip, Form::TarZst}) {
    Error err = run(form, {{"linked", 'f', "new"}, {"tool", 'f', "new", 0755}}, false);
    EXPECT_TRUE(err.ok()) << formName(form) << ": " << err.message();
    EXPECT_EQ(tree(dest), (Tree{{"linked", "f:new"}, {"tool", "fx:new"}})) << formName(form);
  }
  EXPECT_EQ(readFile(victim / "file").value, "keep");
}

TEST_F(Archive, TarHardLinksStayInside) {
  // A hard link's target is an archive name, so it is stripped like any other: "top/bin/uv" means
  // bin/uv.
  Error err = run(Form::TarGz, {{"top/bin/uv", 'f', "uv", 0755}, {"top/bin/uvx", 'h', "top/bin/uv"}}, true);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(tree(dest), (Tree{{"bin", "d"}, {"bin/uv", "fx:uv"}, {"bin/uvx", "fx:uv"}}));
  struct stat a, b;
  ASSERT_EQ(::stat((dest / "bin/uv").c_str(), &a), 0);
  ASSERT_EQ(::stat((dest / "bin/uvx").c_str(), &b), 0);
  // Equal inode numbers prove one file with two names; the content alone would also match for a
  // copy.
  EXPECT_EQ(a.st_ino, b.st_ino);

  // a second name for a link would keep its text but not its folder
  fs::remove_all(dest);
  // "../victim" read from sub/ means a folder within the destination, but read from h, one level
  // higher, it means the one outside. So a hard link to a symbolic link is refused, while the link
  // in sub/ stays.
  err = run(Form::TarGz, {{"sub/l", 'l', "../victim"}, {"h", 'h', "sub/l"}}, false);
  EXPECT_EQ(err.message(), std::string(linkErr) + "h");
  EXPECT_EQ(tree(dest), (Tree{{"sub", "d"}, {"sub/l", "l:../victim"}}));

  writeFile(victim / "file", "keep");
  // A target outside, an absolute one and one that was never unpacked all give the same link
  // error.
  for (const char* target : {"../victim/file", "/etc/passwd", "missing"}) {
    fs::remove_all(dest);
    err = run(Form::TarGz, {{"x", 'h', target}}, false);
    EXPECT_EQ(err.message(), std::string(linkErr) + "x") << target;
    EXPECT_EQ(tree(dest), Tree{}) << target;
  }
  EXPECT_EQ(readFile(victim / "file").value, "keep");
}

// unzip() makes no link: the entry's content, which is the target text, is written as a plain
// file. A target leading outside is then mere text and no error.
TEST_F(Archive, ZipLinkBecomesASmallFile) {
  Error err = run(Form::Zip, {{"link", 'l', "../victim/x"}}, false);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(tree(dest), (Tree{{"link", "f:../victim/x"}}));
}

// Each function takes its own format only: a tar.gz given to unzip() fails, and so does a zip
// given to untarGz(). None of the failures may leave anything in the destination.
TEST_F(Archive, UnreadableArchivesAreErrors) {
  writeFile(root / "junk", "not an archive");
  writeArchive(root / "a.zip", Form::Zip, {{"x", 'f', "1"}});
  writeArchive(root / "a.tar.gz", Form::TarGz, {{"x", 'f', "1"}});
  EXPECT_FALSE(unzip(root / "missing.zip", dest, false).ok());
  EXPECT_FALSE(unzip(root / "junk", dest, false).ok());
  EXPECT_FALSE(untarGz(root / "junk", dest, false).ok());
  EXPECT_FALSE(unzip(root / "a.tar.gz", dest, false).ok());
  EXPECT_FALSE(untarGz(root / "a.zip", dest, false).ok());
  EXPECT_EQ(tree(dest), Tree{});
}

// A link is judged where it really is, not where its name in the archive says: one made through
// another link lives where that link leads, and a later entry that re-points the first cannot
// hide it from the checks.
TEST_F(Archive, ALinkMadeThroughAnotherLinkIsJudgedWhereItReallyIs) {
  struct C {
    const char* what;
    std::vector<Entry> entries;
    std::string err;  // "" when the archive unpacks
    Tree want;
  } cases[] = {
      {"re-pointed after a link was made through it",
       {{"a/b/c/up", 'l', "../../.."}, {"a/b/c/up/esc", 'l', "../../../.."}, {"a/b/c/up", 'l', "."}},
       std::string(linkErr) + "a/b/c/up/esc",
       {{"a", "d"}, {"a/b", "d"}, {"a/b/c", "d"}, {"a/b/c/up", "l:../../.."}}},
      {"through a link to a shallower folder",
       {{"a/b/up", 'l', "../.."}, {"a/b/up/esc", 'l', "../x"}},
       std::string(linkErr) + "a/b/up/esc",
       {{"a", "d"}, {"a/b", "d"}, {"a/b/up", "l:../.."}}},
      {"through a link, staying inside",
       {{"real/y", 'f', "y"}, {"lib", 'l', "real"}, {"lib/x", 'l', "y"}, {"lib", 'l', "."}},
       "",
       {{"real", "d"}, {"real/y", "f:y"}, {"real/x", "l:y"}, {"lib", "l:."}}},
  };
  for (auto& c : cases) {
    fs::remove_all(dest);
    Error err = run(Form::TarGz, c.entries, false);
    EXPECT_EQ(err.message(), c.err) << c.what;
    EXPECT_EQ(tree(dest), c.want) << c.what;
    EXPECT_EQ(tree(victim), Tree{}) << c.what;
  }
}
