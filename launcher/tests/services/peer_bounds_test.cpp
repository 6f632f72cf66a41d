// A peer's answer is bounded in what it becomes, not only in its bytes: decoded, a value takes some
// thirty times its text, so 32 MiB of empty objects must be refused before they are built.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "models/basics.hpp"
#include "support/panelrig.hpp"
#include "tavro/testing/fake_http.hpp"
#include "tavro/testing/own_test.hpp"

using namespace tavro;
using paneltest::PanelRig;

namespace {

// An answer of 32 MiB whose list holds nothing but empty objects.
std::string flood(const std::string& head) {
  std::string s = head + "[";
  s.reserve((32u << 20) + 64);
  while (s.size() < (32u << 20)) s += "{},";
  return s + "{}]}";
}

long rssKB() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

long peakKB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

// Runs in a process of its own, so that its peak is its own.
TEST(PeerBounds, DISABLED_Child) {
  const char* road = std::getenv("TAVRO_ROAD");
  ASSERT_TRUE(road);
  bool role = std::string(road) == "role";
  std::string body = flood(role ? R"({"id":"u1","name":"A","role":"admin","permissions":)" : R"({"models":)");
  FakeHttpClient http;
  http.setHandler([&](const HttpRequest&) { return httpReply(200, body); });
  long before = 0;
  if (role) {
    PanelRig rig({}, [&](PanelEnv& env) { env.http = &http; });
    before = rssKB();
    auto a = rig.fetch("GET", "/_tavro/api/printers", {{"Authorization", "Bearer someone"}});
    EXPECT_EQ(http.count("GET", rig.app->endpoints().openwebui.base() + "/api/v1/auths/"), 1u) << "the role was asked";
    EXPECT_EQ(a.status, 403) << "an answer that cannot be read is no administrator";
  } else {
    before = rssKB();
    auto tags = ollamaTags(http, "http://127.0.0.1:1");
    ASSERT_TRUE(tags.err) << "refused";
    EXPECT_NE(tags.err.message().find("values"), std::string::npos) << tags.err.message();
  }
  long grew = peakKB() - before;
  std::printf("peak grew by %ld KiB\n", grew);
  // the answer's own bytes and a copy of them; decoded it took some 900 MB
  EXPECT_LT(grew, 160 * 1024);
}

TEST(PeerBounds, AnAnswerOf32MiBOfEmptyObjectsIsRefusedWithASmallPeak) {
  for (std::string road : {"models", "role"}) {
    int status = tavro::testing::runOwnTest({}, "PeerBounds.DISABLED_Child", {"TAVRO_ROAD=" + road});
    EXPECT_TRUE(tavro::testing::ownTestPassed(status)) << road << ": its own run failed (its output is above)";
  }
}
