// Modules beside the program: the build stamp is read from the file before it is loaded.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "tavro/platform/module.hpp"
#include "tavro/platform/process.hpp"
#include "tavro/testing/tempdir.hpp"

using namespace tavro;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The C library this process runs with: an ELF file with a build id, already loaded.
fs::path libc() {
  std::istringstream maps(slurp("/proc/self/maps"));
  for (std::string l; std::getline(maps, l);)
    if (size_t at = l.find('/'); at != std::string::npos && l.find("/libc.so.6") != std::string::npos) return l.substr(at);
  return {};
}

}  // namespace

TEST(Module, TheStampIsTheBuildIdReadelfShows) {
  fs::path lib = libc();
  ASSERT_FALSE(lib.empty());
  auto r = platform::runProgram({"readelf", "-n", "--wide", lib.string()});
  ASSERT_TRUE(r.ok() && r.value.exitCode == 0);
  auto stamp = platform::moduleStamp(lib);
  ASSERT_FALSE(stamp.err) << stamp.err.message();
  EXPECT_GE(stamp.value.size(), 16u);
  EXPECT_NE(r.value.output.find("Build ID: " + stamp.value + "\n"), std::string::npos) << r.value.output;
}

TEST(Module, FilesThatAreNoModuleOfThisBuildAreNeverLoaded) {
  tavro::testing::TempDir t;
  fs::path lib = libc();
  std::string elf = slurp(lib);
  ASSERT_GT(elf.size(), 4096u);
  // where the program headers end; the notes they point at lie beyond
  uint64_t phoff = 0;
  uint16_t phnum = 0;
  std::memcpy(&phoff, elf.data() + 32, 8);
  std::memcpy(&phnum, elf.data() + 56, 2);
  size_t headers = phoff + phnum * 56u;
  ASSERT_LT(headers, 4096u);
  struct Case {
    const char* name;
    std::string bytes;
    const char* why;
  };
  const Case cases[] = {
      {"empty", "", "not a 64-bit ELF file"},
      {"text", "#!/bin/sh\n", "not a 64-bit ELF file"},
      {"a header cut short", elf.substr(0, 40), "not a 64-bit ELF file"},
      // the program headers are there but the notes they point at are not
      {"the notes cut off", elf.substr(0, headers), "no build stamp"},
  };
  for (const Case& c : cases) {
    fs::path f = t.path / c.name;
    std::ofstream(f, std::ios::binary) << c.bytes;
    auto s = platform::moduleStamp(f);
    EXPECT_EQ(s.err ? s.err.message() : "stamp " + s.value, c.why) << c.name;
    auto m = platform::openModule(f, "0123");
    EXPECT_EQ(m.err ? m.err.message() : "opened", c.why) << c.name;
  }
  EXPECT_EQ(platform::moduleStamp(t.path / "missing").err.message(), "not there");
  auto other = platform::openModule(lib, std::string(40, '0'));
  EXPECT_EQ(other.err.message(), "made by another build than this program");
  EXPECT_FALSE(other.value);
}

TEST(Module, ItsOwnStampOpensItAndItsNamesAreFound) {
  fs::path lib = libc();
  auto m = platform::openModule(lib, platform::moduleStamp(lib).value);
  ASSERT_FALSE(m.err) << m.err.message();
  ASSERT_TRUE(m.value);
  EXPECT_NE(m.value.symbol("strlen"), nullptr);
  EXPECT_EQ(m.value.symbol("no_such_name_here"), nullptr);
}
