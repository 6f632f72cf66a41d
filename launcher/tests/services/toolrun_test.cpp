/*
 * Runs real commands through run and checks the two places their output goes: whole into
 * setup.log, and as a short tail in the Error of a run that failed. The tests that call run work
 * on a temporary folder of their own, whose log folder must exist first, since run refuses to
 * start anything without it. The last test writes to the tail buffer by hand and asks for the free
 * space of a folder.
 */
#include "services/toolrun.hpp"

#include <gtest/gtest.h>

#include "support/testutil.hpp"

using namespace tavro;

namespace {

struct Logs {
  testutil::TempDir dir;
  Paths p = newPaths(dir.path);
  Logs() { fs::create_directories(p.Logs); }
  std::string log() { return testutil::get(p.Logs / "setup.log"); }
};

const std::vector<std::string> kEnv{"PATH=/usr/bin:/bin", "MARK=from-env"};

}  // namespace

TEST(ToolRun, OutputGoesWholeToTheLogAndTheTailToTheError) {
  Logs l;
  testutil::put(l.p.Logs / "setup.log", "earlier run\n");
  // 10,000 bytes of numbered lines, then a failure
  std::string script = "i=0; while [ $i -lt 1000 ]; do printf 'line %04d\\n' $i; i=$((i+1)); done; echo \"$MARK\" >&2; exit 3";
  Error e = run(l.p, kEnv, "/bin/sh", {"-c", script});
  ASSERT_TRUE(e);
  std::string log = l.log();
  EXPECT_EQ(log.rfind("earlier run\n\n$ /bin/sh -c ", 0), 0u) << "appended after a header";
  EXPECT_NE(log.find("line 0000\n"), std::string::npos);
  EXPECT_NE(log.find("line 0999\nfrom-env\n"), std::string::npos);
  EXPECT_EQ(e.message(),
            "sh: exit status 3\nline 0993\nline 0994\nline 0995\nline 0996\nline 0997\nline 0998\nline 0999\nfrom-env");
  EXPECT_FALSE(run(l.p, kEnv, "/bin/sh", {"-c", "echo fine"}));
  EXPECT_NE(l.log().find("\n$ /bin/sh -c echo fine\nfine\n"), std::string::npos);
}

TEST(ToolRun, StartFailuresAndAMissingLogFolder) {
  Logs l;
  Error e = run(l.p, kEnv, "/nonexistent/uv", {"pip", "install"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("uv: ", 0), 0u) << e.message();
  EXPECT_NE(l.log().find("$ /nonexistent/uv pip install\n"), std::string::npos);
  testutil::TempDir other;
  Paths none = newPaths(other.path / "gone");
  EXPECT_TRUE(run(none, kEnv, "/bin/true", {})) << "no log folder: nothing runs";
}

TEST(ToolRun, TailKeepsTheLastBytesAndFreeSpaceIsKnown) {
  tailWriter t;
  t.max = 5;
  t.Write("abc");
  t.Write("defg");
  // The two writes make "abcdefg", 7 bytes; with max at 5 the two oldest are dropped. The limit
  // holds across writes, not for each one.
  EXPECT_EQ(t.buf, "cdefg");
  t.Write("");
  EXPECT_EQ(t.buf, "cdefg");
  testutil::TempDir d;
  EXPECT_GT(freeGB(d.path), 0);
  // A folder that is not there gives -1, so it cannot be taken for a disk with nothing free.
  EXPECT_EQ(freeGB(d / "no/such/folder"), -1);
}
