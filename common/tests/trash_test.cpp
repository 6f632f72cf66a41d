#include <gtest/gtest.h>

#include <regex>

#include "tavro/files.hpp"
#include "tavro/platform/trash.hpp"

using namespace tavro;

namespace {

struct Dir {
  fs::path path;
  Dir() {
    char t[] = "/tmp/tavro-trash-XXXXXX";
    path = mkdtemp(t);
  }
  ~Dir() {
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
  std::regex form("\\[Trash Info\\]\nPath=" + d.path.string() + "/a%20b%25\\.safetensors\n"
                  "DeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n");
  EXPECT_TRUE(std::regex_match(info, form)) << info;
  // the same name again gets one of its own; the first stays restorable
  ASSERT_FALSE(writeFile(f, "y"));
  ASSERT_FALSE(platform::moveToTrash(f, trash.path));
  EXPECT_EQ(readFile(trash.path / "files/a b%.2.safetensors").value, "y");
  EXPECT_TRUE(pathExists(trash.path / "info/a b%.2.safetensors.trashinfo"));
  EXPECT_EQ(readFile(trash.path / "files/a b%.safetensors").value, "x");
}

TEST(Trash, AFileThatIsNotThereIsAnErrorAndNothingIsRecorded) {
  Dir d, trash;
  EXPECT_TRUE(platform::moveToTrash(d.path / "nothing", trash.path));
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(trash.path / "info") || fs::is_empty(trash.path / "info", ec));
}
