// Every program these tests start (the launcher, the scripts that run it, their children)
// sees ample free disk space, so a start never fails on a nearly full test machine. The
// few tests of the free-space check itself call it in-process with a fake disk.
#include <cstdlib>

namespace {

const bool preloaded = [] {
  ::setenv("LD_PRELOAD", FAKE_FREE_SPACE, 1);
  ::setenv("FAKE_FREE_GB", "500", 1);
  return true;
}();

}  // namespace
