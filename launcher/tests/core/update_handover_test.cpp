// The marker of an update under way, as the next start reads it.
#include <gtest/gtest.h>

#include "core/update_handover.hpp"
#include "support/testutil.hpp"

using namespace tavro;

// Members of the wrong kind read as not given; without an archive there is no update to finish.
TEST(UpdateMarker, ReadsWhatItCanAndNeedsTheArchive) {
  struct Case {
    const char* text;
    bool found;
    UpdateMarker want;
  };
  const Case cases[] = {
      {R"({"archive":"/r/a.zip","sha256":"ab","tries":2})", true, {"/r/a.zip", "ab", 2, ""}},
      {R"({"Archive":"/r/a.zip","SHA256":"ab"})", true, {"/r/a.zip", "ab", 0, ""}},
      {R"({"archive":"/r/a.zip","sha256":1,"tries":"2"})", true, {"/r/a.zip", "", 0, ""}},
      {R"({"archive":"/r/a.zip","tries":2.7})", true, {"/r/a.zip", "", 2, ""}},
      {R"({"archive":5,"sha256":"ab"})", false, {}},
      {R"({"archive":""})", false, {}},
      {R"(["/r/a.zip"])", false, {}},
      {"not json", false, {}},
  };
  for (auto& c : cases) {
    testutil::TempDir d;
    Paths p = newPaths(d.path);
    testutil::put(updateMarkerPath(p), c.text);
    auto m = readUpdateMarker(p);
    ASSERT_EQ(m.has_value(), c.found) << c.text;
    if (!m) continue;
    EXPECT_EQ(m->archive, c.want.archive) << c.text;
    EXPECT_EQ(m->sha256, c.want.sha256) << c.text;
    EXPECT_EQ(m->tries, c.want.tries) << c.text;
  }
}

// The installation folder's path is the disk's bytes: the marker keeps them exactly.
TEST(UpdateMarker, AnArchivePathOfAnyBytesComesBackAsItWas) {
  for (std::string archive : {"/r/updates/a.zip", "/home/caf\xe9/Tavro/updates/a.zip", "/r/\xff\xfe.zip"}) {
    testutil::TempDir d;
    Paths p = newPaths(d.path);
    ASSERT_FALSE(writeUpdateMarker(p, {archive, "ab", 1, "2.0"}));
    auto m = readUpdateMarker(p);
    ASSERT_TRUE(m.has_value()) << archive;
    EXPECT_EQ(m->archive, archive);
    EXPECT_EQ(m->sha256, "ab");
  }
}
