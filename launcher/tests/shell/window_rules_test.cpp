// The main window's size and place, the theme's reading and its start script.
#include <gtest/gtest.h>

#include "shell/window_rules.hpp"

using namespace tavro;

TEST(WindowRules, TheClientAreaIsClampedAndCentred) {
  struct Case {
    int sw, sh;
    std::optional<Rect> work;
    Rect want;
  } cases[] = {
      // no work area known: the screen less a 40-pixel taskbar, centred on the screen
      {1920, 1080, std::nullopt, {300, 110, 1320, 860}},
      {1280, 720, std::nullopt, {0, 20, 1280, 680}},
      {800, 600, std::nullopt, {0, 20, 800, 560}},
      // the desktop's work area: a top panel of 27 pixels, a dock of 64 on the left
      {1920, 1080, Rect{64, 27, 1856, 1053}, {64 + 268, 27 + 96, 1320, 860}},
      {1280, 720, Rect{0, 27, 1280, 693}, {0, 27, 1280, 693}},
      {800, 600, Rect{0, 0, 800, 600}, {0, 0, 800, 600}},
  };
  for (auto& c : cases) {
    Rect r = mainWindowRect(c.sw, c.sh, c.work);
    EXPECT_EQ(r, c.want) << c.sw << "x" << c.sh << (c.work ? " with a work area" : "") << ": " << r.x << "," << r.y
                         << " " << r.w << "x" << r.h;
  }
}

TEST(WindowRules, OnlyColorSchemeOneIsDark) {
  EXPECT_FALSE(darkFromColorScheme(std::nullopt));
  EXPECT_FALSE(darkFromColorScheme(0u));
  EXPECT_TRUE(darkFromColorScheme(1u));
  EXPECT_FALSE(darkFromColorScheme(2u));
  EXPECT_FALSE(darkFromColorScheme(7u));
}

TEST(WindowRules, ASwitchReadTwiceChangesTheThemeOnce) {
  Theme t;
  EXPECT_FALSE(t.changed(false));
  EXPECT_TRUE(t.changed(true));
  EXPECT_FALSE(t.changed(true));  // the second signal of the same switch
  EXPECT_TRUE(t.dark());
  EXPECT_TRUE(t.changed(false));
}

TEST(WindowRules, TheStartScriptFixesItsLocaleAndWindowWhenMade) {
  EXPECT_NE(windowStartScript(true, "a1").find("var l = 'en-US';"), std::string::npos);
  EXPECT_NE(windowStartScript(false, "a1").find("var l = 'ru-RU';"), std::string::npos);
  EXPECT_NE(windowStartScript(false, "b2c3").find("'b2c3'"), std::string::npos);
}

// The microphone and camera for the studio's own pages only; a screen never.
TEST(WindowRules, MediaIsGrantedToTheStudiosOwnPagesOnly) {
  const std::string studio = "http://127.0.0.1:8081";
  struct Case {
    std::string page;
    bool display, granted;
  } cases[] = {
      {"http://127.0.0.1:8081/", false, true},
      {"http://127.0.0.1:8081/c/123?x=1", false, true},
      {"http://127.0.0.1:8081/", true, false},         // a screen capture
      {"http://127.0.0.1:80811/", false, false},       // a longer port
      {"http://127.0.0.1:8081.evil.example/", false, false},
      {"http://127.0.0.1:8188/", false, false},        // ComfyUI's page
      {"https://example.com/", false, false},
      {"http://127.0.0.1:8081", false, false},         // no path: no page of it yet
      {"", false, false},
  };
  for (auto& c : cases) EXPECT_EQ(grantMedia(c.page, studio, c.display), c.granted) << c.page;
  EXPECT_FALSE(grantMedia("http://127.0.0.1:8081/", "", false)) << "before the window knows its origin";
}
