// The model file index and the models page's sizes over a fixture tree: the times
// of a cold scan (nothing cached, a fresh walk) and a warm one (the shared index).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "hardware/card.hpp"
#include "models/models.hpp"
#include "tavro/files.hpp"

using namespace tavro;
using Wall = std::chrono::steady_clock;

static double ms(Wall::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <root with config/> <rounds>\n", argv[0]);
    return 2;
  }
  fs::path root = argv[1];
  // A rounds argument that does not start with a number makes std::stoi throw, which ends the run;
  // 0 or less skips the loop, so the 1e9 starting values are printed as times.
  int rounds = std::stoi(argv[2]);
  App app(newPaths(root));
  auto cfg = loadConfig(app.p);
  if (cfg.err) {
    std::fprintf(stderr, "settings: %s\n", cfg.err.message().c_str());
    return 1;
  }
  app.setConfig(cfg.value);
  Card card;
  DownloadTracker progress(*app.clock);
  // Fixed answers keep the profile at "12gb" whatever machine runs the bench; fit is declared
  // before m, so it is destroyed after it.
  struct : MachineFit {
    std::string profile(const Config&, const Catalog&) const override { return "12gb"; }
    std::string localModel(const Config&, const Catalog&) const override { return ""; }
  } fit;
  Models m(app, progress, card, {.fit = &fit});
  Catalog cat = m.catalogs.catalog();
  // Catalog and groups are built once, ahead of the loop, so their cost stays out of the timings.
  auto groups = modelGroups(cat);
  auto sizes = [&] {
    int64_t total = 0;
    for (auto& g : groups) total += m.groups.groupDisk(g).first;
    return total;
  };
  double coldIdx = 1e9, warmIdx = 1e9, coldPage = 1e9, warmPage = 1e9;
  size_t files = 0;
  for (int i = 0; i < rounds; ++i) {
    m.files.invalidateIndex();
    auto t0 = Wall::now();
    files = m.files.modelIndex()->size();
    auto t1 = Wall::now();
    m.files.modelIndex();
    auto t2 = Wall::now();
    // The minimum over the rounds drops those slowed by other work: cold scans of 9, 7 and 8 ms
    // report 7.
    coldIdx = std::min(coldIdx, ms(t1 - t0));
    warmIdx = std::min(warmIdx, ms(t2 - t1));
    // The index is dropped again because the modelIndex() calls above left it built, and the first
    // sizes() would otherwise be timed warm.
    m.files.invalidateIndex();
    auto t3 = Wall::now();
    sizes();
    auto t4 = Wall::now();
    sizes();
    auto t5 = Wall::now();
    coldPage = std::min(coldPage, ms(t4 - t3));
    warmPage = std::min(warmPage, ms(t5 - t4));
  }
  std::printf("files indexed: %zu, groups measured: %zu, best of %d rounds\n", files, groups.size(), rounds);
  std::printf("index      cold %8.2f ms   warm %8.3f ms\n", coldIdx, warmIdx);
  std::printf("page sizes cold %8.2f ms   warm %8.3f ms\n", coldPage, warmPage);
  return 0;
}
