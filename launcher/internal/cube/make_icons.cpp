// Writes the program icon in its nine sizes and the four phase icons as PNG files:
// make_icons <folder>. The build runs it; the installer and the desktop entry take them from there.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "cube.hpp"

namespace {
bool write(const std::filesystem::path& file, int size, tavro::cube::Color c) {
  auto png = tavro::cube::PNG(size, c);
  if (png.err) {
    std::fprintf(stderr, "make_icons: %s\n", png.err.message().c_str());
    return false;
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << png.value;
  return static_cast<bool>(out.flush());
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_icons <folder>\n");
    return 2;
  }
  std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  for (int n : tavro::cube::programSizes)
    if (!write(dir / ("tavro-studio-" + std::to_string(n) + ".png"), n, tavro::cube::programColor)) return 1;
  const char* phases[] = {"stopped", "busy", "running", "error"};
  for (int ph = 0; ph < 4; ++ph)
    if (!write(dir / (std::string("tavro-studio-") + phases[ph] + ".png"), 32, tavro::cube::phaseColor(ph))) return 1;
  return 0;
}
