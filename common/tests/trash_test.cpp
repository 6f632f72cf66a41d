/*
 * Moves files into a trash directory made for the test and reads back what arrives: the contents
 * under files/ and, under info/, a .trashinfo record with the original path. The trash root is
 * passed in, so the user's own trash is not involved. Writing and moving return an error that is
 * true on failure, hence the ASSERT_FALSE around steps that must succeed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "tavro/files.hpp"
#include "tavro/platform/trash.hpp"

using namespace tavro;

namespace {

struct Dir {
  fs::path path;
  Dir() {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/tavro-trash-XXXXXX";
    path = mkdtemp(t);
  }
  ~Dir() {
    // The overload with an error code does not throw on a failed removal, which inside a
    // destructor would end the program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

TEST(Trash, MovesTheFileWithARecordTheFileManagerCanRestoreFrom) {
  Dir d, trash;
  fs::path f = d.path / "a b%.safetensors";
  ASSERT_FALSE(writeFile(f, "x"));
  ASSERT_FALSE(platform::moveToTrash(f, trash.path));
  EXPECT_FALSE(pathExists(f));
  EXPECT_EQ(readFile(trash.path / "files/a b%.safetensors").value, "x");
  std::string info = readFile(trash.path / "info/a b%.safetensors.trashinfo").value;
  // The record encodes the space and "%" as %20 and %25 but keeps the slashes, while the file
  // under files/ keeps its plain name. The directory's path can go into the pattern as it is,
  // since it holds no character special to a regex.
  std::regex form("\\[Trash Info\\]\nPath=" + d.path.string() + "/a%20b%25\\.safetensors\n"
                  "DeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n");
  EXPECT_TRUE(std::regex_match(info, form)) << info;
  // the same name again gets one of its own; the first stays restorable
  ASSERT_FALSE(writeFile(f, "y"));
  ASSERT_FALSE(platform::moveToTrash(f, trash.path));
  // The number goes before the extension, and the record takes the same new name, since the name
  // is what pairs the two.
  EXPECT_EQ(readFile(trash.path / "files/a b%.2.safetensors").value, "y");
  EXPECT_TRUE(pathExists(trash.path / "info/a b%.2.safetensors.trashinfo"));
  EXPECT_EQ(readFile(trash.path / "files/a b%.safetensors").value, "x");
}

TEST(Trash, AFileThatIsNotThereIsAnErrorAndNothingIsRecorded) {
  Dir d, trash;
  EXPECT_TRUE(platform::moveToTrash(d.path / "nothing", trash.path));
  std::error_code ec;
  // Either no info directory or an empty one will do; a record left without its file would offer
  // something that can't be restored.
  EXPECT_TRUE(!fs::exists(trash.path / "info") || fs::is_empty(trash.path / "info", ec));
}

namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// True when s holds no UTF-8 letter cut short.
bool wholeLetters(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: "д" is D0 B4, and D0 is below E0, so 2. A name cut after D0
    // then runs past the end and fails.
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

std::string percentDecoded(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

TEST(Trash, ALongNameIsShortenedInTheTrashAndKeptWholeInTheRecord) {
  struct Case {
    const char* what;
    std::string name, keptEnd;
  };
  // Each name fits the usual limit of 255 bytes, but its record would not: ".trashinfo" adds 10,
  // so 246 is the shortest length that must be cut.
  const Case cases[] = {
      {"cyrillic, 250 bytes", repeat("д", 121) + "model.gguf", ".gguf"},
      {"no extension, 246 bytes", repeat("a", 246), ""},
      {"255 bytes", repeat("ж", 124) + "abcdefg", ""},
      {"an extension too long to keep", repeat("x", 200) + "." + repeat("e", 54), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Dir d, trash;
    fs::path f = d.path / c.name;
    // Three files with one long name shorten to the same text, so the number that tells them apart
    // has to fit within the limit too.
    for (int n = 1; n <= 3; ++n) {
      ASSERT_FALSE(writeFile(f, "v" + std::to_string(n)));
      ASSERT_FALSE(platform::moveToTrash(f, trash.path));
      EXPECT_FALSE(pathExists(f));
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(trash.path / "files")) names.push_back(e.path().filename().string());
    ASSERT_EQ(names.size(), 3u);
    std::string contents;
    for (const auto& n : names) {
      EXPECT_LE(n.size() + std::string(".trashinfo").size(), 255u) << n;
      EXPECT_TRUE(wholeLetters(n)) << n;
      EXPECT_TRUE(c.keptEnd.empty() || n.ends_with(c.keptEnd)) << n;
      std::string info = readFile(trash.path / "info" / (n + ".trashinfo")).value;
      // the whole original path is the record's Path
      auto at = info.find("\nPath="), end = info.find('\n', at + 1);
      ASSERT_NE(at, std::string::npos) << info;
      // "\nPath=" is 6 characters long, so the value starts at at + 6 and runs up to the next
      // newline.
      EXPECT_EQ(percentDecoded(info.substr(at + 6, end - at - 6)), f.string());
      contents += readFile(trash.path / "files" / n).value;
    }
    std::sort(contents.begin(), contents.end());
    // The directory is listed in no set order, so the characters of v1, v2 and v3 are compared
    // sorted; a file overwritten by a later one would be missing here.
    EXPECT_EQ(contents, "123vvv");
  }
}
