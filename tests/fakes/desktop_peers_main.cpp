// The recording desktop peers on their own, until ended by a signal: a tray host's
// registry, a notification server and the settings portal for a benchmark or a demo.
#include <csignal>
#include <cstdio>

#include "desktop_peers.hpp"

int main() {
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGTERM);
  sigaddset(&quit, SIGINT);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  fakes::DesktopPeers peers({});
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&quit, &sig);
  return 0;
}
