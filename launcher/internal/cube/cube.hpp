#pragma once
// The cube the tray and the program icon show: an isometric cube with a light top,
// a base-coloured left face and a dark right face. Every pixel is fixed by 4 x 4
// samples in double precision, so the same size and colour give the same bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "tavro/error.hpp"

namespace tavro::cube {

struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Color&) const = default;
};

struct Point {
  double x = 0, y = 0;
};

// size x size pixels, row by row, non-premultiplied alpha.
struct Picture {
  int size = 0;
  std::vector<Color> px;
  Color at(int x, int y) const { return px[static_cast<size_t>(y) * size + x]; }
};

// Each channel times f, capped at 255 and truncated; alpha 255.
Color shade(Color c, double f);
bool inTri(Point p, Point a, Point b, Point c);
bool inQuad(Point p, Point p1, Point p2, Point p3, Point p4);

Picture Image(int size, Color base);
// PNG of Image: 8 bits per channel with alpha, libpng's default compression.
Result<std::string> PNG(int size, Color base);
// The reverse, for the icons read back (8-bit RGBA PNGs only).
Result<Picture> decodePNG(const std::string& png);

// The phase colours (stopped, busy, running, error) and the program icon's.
Color phaseColor(int phase);
inline constexpr Color programColor{76, 194, 255, 255};
// The sizes of the program icon.
inline constexpr int programSizes[] = {16, 20, 24, 32, 40, 48, 64, 128, 256};

}  // namespace tavro::cube
