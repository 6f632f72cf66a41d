#include "tavro/platform/memory.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tavro/platform/host.hpp"

using namespace tavro;

// pointers the loader relocated into a table made read-only after: its page is a written copy
extern const char* const kRelocatedWords[];
const char* const kRelocatedWords[] = {"one", "two", "three"};

namespace {
// Resident KiB of this program's own file, in its mappings that are not writable.
long programResident() {
  std::ifstream in("/proc/self/smaps");
  std::string line, self = platform::selfExe();
  bool mine = false;
  long kib = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string range, perms, off, dev, inode, path;
    if (line.find('-') < line.find(' ') && f >> range >> perms >> off >> dev >> inode) {
      std::getline(f >> std::ws, path);
      mine = path == self && perms[1] == '-';
    } else if (mine && line.starts_with("Rss:")) {
      kib += std::stol(line.substr(4));
    }
  }
  return kib;
}
}  // namespace

// After the start the program's code and constants it only read are unmapped; what runs next maps
// its pages again, and the relocated tables (written copies) keep their values.
TEST(ProgramPages, ReadOnlyPagesAreUnmappedAndWrittenOnesKept) {
  long before = programResident();
  ASSERT_GT(before, 0);
  EXPECT_GT(platform::dropProgramPages(), 0);
  long after = programResident();
  EXPECT_LT(after, before / 2) << before << " KiB before, " << after << " after";
  volatile int i = 2;
  EXPECT_STREQ(kRelocatedWords[i], "three");
  EXPECT_EQ(std::to_string(1234567), "1234567");
  EXPECT_GT(programResident(), 0) << "code that ran since is mapped again";
}
