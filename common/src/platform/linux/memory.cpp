#include "tavro/platform/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tavro/platform/host.hpp"

namespace tavro::platform {

void releaseFreeMemory() { ::malloc_trim(0); }

void largeBlocksApart() {
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);  // glibc's first bound
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

void largeBlocksKept() {
  // about where glibc's rule lands after the panel's largest documents (a few MiB)
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

long dropProgramPages() {
  std::string self = selfExe();
  if (self.empty()) return 0;
  FILE* f = std::fopen("/proc/self/smaps", "re");
  if (!f) return 0;
  struct Range {
    uintptr_t from, to;
  };
  std::vector<Range> clean;
  Range cur{};
  bool mine = false;
  char line[4096];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    int path = 0;
    if (std::sscanf(line, "%lx-%lx %4s %*s %*s %*s %n", &from, &to, perms, &path) == 3 && path > 0) {
      std::string file(line + path);
      while (!file.empty() && (file.back() == '\n' || file.back() == ' ')) file.pop_back();
      // read-only or code, private, of the program's own file; a writable one holds its data
      mine = file == self && perms[1] == '-' && perms[3] == 'p';
      cur = {from, to};
      continue;
    }
    unsigned long kib = 0;
    // a page written since it was mapped (relocations in a table made read-only after) is a
    // private copy that dropping would lose: a range with any of those is left alone
    if (mine && std::sscanf(line, "Anonymous: %lu kB", &kib) == 1) {
      if (kib == 0) clean.push_back(cur);
      mine = false;
    }
  }
  std::fclose(f);
  long pages = 0, size = ::sysconf(_SC_PAGESIZE);
  for (auto& r : clean)
    if (::madvise(reinterpret_cast<void*>(r.from), r.to - r.from, MADV_DONTNEED) == 0)
      pages += static_cast<long>((r.to - r.from) / static_cast<uintptr_t>(size));
  return pages;
}

}  // namespace tavro::platform
