// The launcher these tests start, and the scripts that run it, see ample free disk space (the
// services it starts take no such variable), so a start never fails on a nearly full test machine. The
// few tests of the free-space check itself call it in-process with a fake disk.
#include <cstdlib>

namespace {

const bool preloaded = [] {
  ::setenv("LD_PRELOAD", FAKE_FREE_SPACE, 1);
  ::setenv("FAKE_FREE_GB", "500", 1);
  return true;
}();

}  // namespace
