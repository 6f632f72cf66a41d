// Preloaded into the program under test (LD_PRELOAD) with FAKE_FREE_GB set: every volume then
// reports that much free space, so a start does not depend on how full the test machine's disk
// is. Failures of the real call (no such folder) stay failures.
#include <dlfcn.h>
#include <sys/statvfs.h>

#include <cstdlib>

namespace {

template <class Stat>
int withFakeFree(int rc, Stat* st) {
  const char* gb = std::getenv("FAKE_FREE_GB");
  if (rc != 0 || !gb || !*gb || st->f_frsize == 0) return rc;
  unsigned long long blocks = std::strtoull(gb, nullptr, 10) * (1ull << 30) / st->f_frsize;
  st->f_bavail = st->f_bfree = blocks;
  if (st->f_blocks < blocks) st->f_blocks = blocks;
  return rc;
}

template <class Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int statvfs(const char* path, struct statvfs* st) {
  static auto real = next<int (*)(const char*, struct statvfs*)>("statvfs");
  return withFakeFree(real(path, st), st);
}

int statvfs64(const char* path, struct statvfs64* st) {
  static auto real = next<int (*)(const char*, struct statvfs64*)>("statvfs64");
  return withFakeFree(real(path, st), st);
}

}  // extern "C"
