/*
 * Draws a shaded three-face cube icon in one base colour and converts such pictures to and from
 * PNG bytes. The face table is scaled to the requested size and shaded, then each pixel is sampled
 * against it to get colour and coverage. The encoder runs that renderer first and hands its pixels
 * to libpng as RGBA bytes; the decoder reverses the byte step, accepting square images only.
 * Failures from libpng come back as an error in the result.
 */
#include "cube.hpp"

#include <png.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tavro::cube {

namespace {

struct Face {
  std::array<Point, 4> at;
  double factor;
};

// design units of a 32-unit square, x to the right, y downward
constexpr Face faces[] = {
    {{{{16, 1.5}, {29, 9}, {16, 16}, {3, 9}}}, 1.25},      // top
    {{{{3, 9}, {16, 16}, {16, 30.5}, {3, 23}}}, 1.0},      // left
    {{{{29, 9}, {29, 23}, {16, 30.5}, {16, 16}}}, 0.68},   // right
};

}  // namespace

// Capping at 255 before the cast keeps bright channels from overflowing: 232 * 1.25 = 290 becomes
// 255. Input alpha is ignored and the result is opaque.
Color shade(Color c, double f) {
  auto ch = [f](uint8_t v) { return static_cast<uint8_t>(std::min(255.0, v * f)); };
  return {ch(c.r), ch(c.g), ch(c.b), 255};
}

// Each d is a cross product telling which side of an edge p lies on. Mixed signs mean outside, so
// either winding works, and a zero, on an edge, counts as inside.
bool inTri(Point p, Point a, Point b, Point c) {
  double d1 = (a.y - b.y) * (p.x - b.x) - (p.y - b.y) * (a.x - b.x);
  double d2 = (b.y - c.y) * (p.x - c.x) - (p.y - c.y) * (b.x - c.x);
  double d3 = (c.y - a.y) * (p.x - a.x) - (p.y - a.y) * (c.x - a.x);
  bool neg = d1 < 0 || d2 < 0 || d3 < 0, pos = d1 > 0 || d2 > 0 || d3 > 0;
  return !(neg && pos);
}

// Splits along the p1-p3 diagonal, so corners must be listed in order around the outline.
bool inQuad(Point p, Point p1, Point p2, Point p3, Point p4) { return inTri(p, p1, p2, p3) || inTri(p, p1, p3, p4); }

Picture Image(int size, Color base) {
  double e = size / 32.0;
  struct Scaled {
    std::array<Point, 4> at;
    Color c;
  };
  std::vector<Scaled> fs;
  for (const Face& f : faces) {
    Scaled s{f.at, shade(base, f.factor)};  // x 1.0 is the base itself
    for (auto& pt : s.at) pt = {pt.x * e, pt.y * e};
    fs.push_back(s);
  }
  Picture pic{size, std::vector<Color>(static_cast<size_t>(size) * size, Color{0, 0, 0, 0})};
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      int hits = 0, r = 0, g = 0, b = 0;
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
          // Samples sit at the centres of a 4 by 4 grid, at offsets 0.125, 0.375, 0.625 and 0.875.
          Point p{x + (i + 0.5) / 4, y + (j + 0.5) / 4};
          for (const auto& f : fs)
            if (inQuad(p, f.at[0], f.at[1], f.at[2], f.at[3])) {
              ++hits, r += f.c.r, g += f.c.g, b += f.c.b;
              // Faces share edges, so stopping at the first match keeps a sample from counting
              // twice and hits at 16 or below.
              break;
            }
        }
      // Colour is averaged over the hits alone, so edges don't darken; coverage goes into alpha,
      // e.g. 8 hits give 8 * 255 / 16 = 127.
      if (hits > 0)
        pic.px[static_cast<size_t>(y) * size + x] = {static_cast<uint8_t>(r / hits), static_cast<uint8_t>(g / hits),
                                                     static_cast<uint8_t>(b / hits),
                                                     static_cast<uint8_t>(hits * 255 / 16)};
    }
  return pic;
}

Result<std::string> PNG(int size, Color base) {
  Picture pic = Image(size, base);
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(size);
  img.height = static_cast<png_uint_32>(size);
  img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> raw;
  raw.reserve(pic.px.size() * 4);
  for (Color c : pic.px) raw.insert(raw.end(), {c.r, c.g, c.b, c.a});
  png_alloc_size_t len = 0;
  // With a null buffer libpng only reports the needed size in len; the second call does the
  // writing.
  if (!png_image_write_to_memory(&img, nullptr, &len, 0, raw.data(), 0, nullptr))
    return {{}, Error::make(std::string("png: ") + img.message)};
  std::string out(len, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &len, 0, raw.data(), 0, nullptr))
    return {{}, Error::make(std::string("png: ") + img.message)};
  out.resize(len);
  return {out, {}};
}

Result<Picture> decodePNG(const std::string& png) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size()))
    return {{}, Error::make(std::string("png: ") + img.message)};
  // Checked before the pixel buffer is allocated, which caps it at 4096 * 4096 * 4 bytes. Leaving
  // between begin and finish requires freeing the image by hand.
  if (img.width != img.height || img.width == 0 || img.width > 4096) {
    png_image_free(&img);
    return {{}, Error::make("png: not a square icon")};
  }
  img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> raw(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, raw.data(), 0, nullptr))
    return {{}, Error::make(std::string("png: ") + img.message)};
  Picture pic{static_cast<int>(img.width), {}};
  for (size_t i = 0; i + 3 < raw.size(); i += 4) pic.px.push_back({raw[i], raw[i + 1], raw[i + 2], raw[i + 3]});
  return {pic, {}};
}

Color phaseColor(int phase) {
  switch (phase) {
    case 1: return {232, 163, 61, 255};
    case 2: return {63, 185, 80, 255};
    case 3: return {248, 81, 73, 255};
    default: return {138, 143, 152, 255};
  }
}

}  // namespace tavro::cube
