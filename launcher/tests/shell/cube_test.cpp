// The cube icons: every pixel fixed by the 4 x 4 samples, and the PNGs read back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "cube.hpp"

using namespace tavro::cube;

TEST(Cube, CornersAreClearAndTheCentreIsOpaque) {
  for (int ph = 0; ph < 4; ++ph) {
    Picture p = Image(32, phaseColor(ph));
    for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(p.at(x, y), (Color{0, 0, 0, 0}));
    EXPECT_EQ(p.at(16, 16).a, 255);
  }
}

TEST(Cube, FacesAreShadedAndAChannelIsCappedAt255) {
  Color blue = programColor;
  EXPECT_EQ(shade(blue, 1.25), (Color{95, 242, 255, 255}));
  EXPECT_EQ(shade(blue, 0.68), (Color{51, 131, 173, 255}));
  Picture p = Image(32, blue);
  EXPECT_EQ(p.at(16, 6), (Color{95, 242, 255, 255})) << "inside the top face";
  EXPECT_EQ(p.at(8, 18), (Color{76, 194, 255, 255})) << "inside the left face";
  EXPECT_EQ(p.at(24, 18), (Color{51, 131, 173, 255})) << "inside the right face";
  // the base colour's own alpha takes no part
  EXPECT_EQ(Image(32, Color{76, 194, 255, 7}).px, p.px);
}

TEST(Cube, EdgePixelsAverageTheirFacesBySamplesAndOutlinesTakeSixteenthsOfAlpha) {
  Picture p = Image(32, programColor);
  Color top = shade(programColor, 1.25), left = shade(programColor, 1.0);
  // opaque pixels on the edge between top and left: k samples of the top, 16 - k of the left
  int mixed = 0;
  for (int y = 8; y <= 16; ++y)
    for (int x = 3; x < 16; ++x) {  // left of the centre line: top and left faces only
      Color c = p.at(x, y);
      if (c.a != 255 || c == top || c == left) continue;
      bool split = false;
      for (int k = 1; k < 16 && !split; ++k)
        split = c.r == (k * top.r + (16 - k) * left.r) / 16 && c.g == (k * top.g + (16 - k) * left.g) / 16 &&
                c.b == (k * top.b + (16 - k) * left.b) / 16;
      EXPECT_TRUE(split) << x << "," << y;
      ++mixed;
    }
  EXPECT_GT(mixed, 5);
  // outline pixels: alpha is hits x 255 / 16, truncated
  std::set<int> steps;
  for (int h = 0; h <= 16; ++h) steps.insert(h * 255 / 16);
  int partial = 0;
  for (const Color& c : p.px) {
    EXPECT_TRUE(steps.count(c.a)) << int(c.a);
    partial += c.a > 0 && c.a < 255;
  }
  EXPECT_GT(partial, 20);
  // a point on an edge is inside
  EXPECT_TRUE(inTri({1, 0}, {0, 0}, {2, 0}, {1, 2}));
  EXPECT_TRUE(inQuad({16, 16}, {3, 9}, {16, 16}, {16, 30.5}, {3, 23}));
  EXPECT_FALSE(inTri({3, 3}, {0, 0}, {2, 0}, {1, 2}));
}

TEST(Cube, APngReadsBackAsTheImagePixelForPixel) {
  for (int size : {16, 20, 32, 256}) {
    auto png = PNG(size, programColor);
    ASSERT_FALSE(png.err) << png.err.message();
    EXPECT_EQ(png.value.substr(1, 3), "PNG");
    auto back = decodePNG(png.value);
    ASSERT_FALSE(back.err) << back.err.message();
    EXPECT_EQ(back.value.size, size);
    EXPECT_EQ(back.value.px, Image(size, programColor).px) << size;
  }
  EXPECT_TRUE(decodePNG("not a png").err);
}

#ifdef TAVRO_ICON_DIR
// The build's icon folder: the program icon's sizes and the four phase icons, each the image
// drawn here, and nothing else the build would not redraw when it goes missing.
TEST(Cube, TheBuiltProgramIconsAreTheImagesOfTheirSizes) {
  struct Icon {
    std::string name;
    int size;
    Color color;
  };
  std::vector<Icon> icons;
  for (int size : programSizes) icons.push_back({std::to_string(size), size, programColor});
  const char* phases[] = {"stopped", "busy", "running", "error"};
  for (int ph = 0; ph < 4; ++ph) icons.push_back({phases[ph], 32, phaseColor(ph)});
  std::set<std::string> want, found;
  for (const Icon& i : icons) {
    std::string file = "tavro-studio-" + i.name + ".png";
    want.insert(file);
    std::ifstream in(std::string(TAVRO_ICON_DIR) + "/" + file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto back = decodePNG(ss.str());
    ASSERT_FALSE(back.err) << file << ": " << back.err.message();
    EXPECT_EQ(back.value.size, i.size) << file;
    EXPECT_EQ(back.value.px, Image(i.size, i.color).px) << file;
  }
  for (const auto& e : std::filesystem::directory_iterator(TAVRO_ICON_DIR)) found.insert(e.path().filename().string());
  EXPECT_EQ(found, want);
}
#endif
