// Fetches one URL with the studio's downloader and prints the wall time and the
// peak resident memory, for bench/download.sh.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "tavro/download.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <url> <target>\n", argv[0]);
    return 2;
  }
  auto t0 = std::chrono::steady_clock::now();
  tavro::Error e = tavro::download(argv[1], argv[2], "", nullptr);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (e) {
    std::fprintf(stderr, "download: %s\n", e.message().c_str());
    return 1;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%.3f %ld\n", secs, ru.ru_maxrss);  // seconds, peak KiB
  return 0;
}
