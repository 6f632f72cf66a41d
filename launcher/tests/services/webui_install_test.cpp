#include <gtest/gtest.h>

#include "services/runtimes.hpp"
#include "support/fakeuv.hpp"

using namespace tavro;
using testutil::put;

namespace {

// An installation with the 3.11 runtime and the fake uv in place.
struct WebuiRig {
  testutil::TempDir dir;
  Paths p = newPaths(dir.path);
  DownloadTracker progress{systemClock()};
  testutil::FakeUv uv{p, dir / "uv.calls"};
  testutil::ScopedEnv& env = uv.env;
  WebuiRig() { testutil::putRuntime(p, "3.11"); }
  InstallContext ctx() {
    return InstallContext{p, std::make_shared<const Config>(EnvMap{{"OPENWEBUI_VERSION", "0.11.4"}}), progress};
  }
  std::vector<std::string> uvCalls() { return uv.take(); }
};

}  // namespace

TEST(WebuiInstall, EnvironmentThenThePinnedPackageWithTheGeometryPackages) {
  WebuiRig r;
  State st;
  auto c = r.ctx();
  ASSERT_FALSE(setupWebui(c, st));
  std::string venv = r.p.WebuiVenv.string();
  EXPECT_EQ(r.uvCalls(),
            (std::vector<std::string>{
                "uv venv --python " + (r.p.PythonDir / "3.11/bin/python3").string() + " " + venv,
                "uv pip install --link-mode copy --python " + venv + "/bin/python open-webui==0.11.4 trimesh scipy "
                "networkx pymeshfix fast-simplification manifold3d shapely usd-core"}));
  EXPECT_EQ(st.get("openwebui"), std::string("0.11.4|") + webuiExtraPackages);
  EXPECT_TRUE(fs::exists(r.p.WebuiExe));
  EXPECT_FALSE(r.progress.dlInfo().Active) << "the estimate is stopped";
  EXPECT_NE(testutil::get(r.p.Logs / "setup.log").find("Installed packages"), std::string::npos);
  // current: nothing runs
  ASSERT_FALSE(setupWebui(c, st));
  EXPECT_TRUE(r.uvCalls().empty());
  // a state of the version alone installs the packages again, into the same environment
  st.m["openwebui"] = "0.11.4";
  ASSERT_FALSE(setupWebui(c, st));
  auto again = r.uvCalls();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].rfind("uv pip install ", 0), 0u);
}

TEST(WebuiInstall, FailuresLeaveTheStateAndEndTheEstimate) {
  WebuiRig r;
  State st;
  st.m["openwebui"] = "0.10.0|old";
  r.env.set("FAKE_UV_FAIL", "open-webui==0.11.4");
  auto c = r.ctx();
  Error e = setupWebui(c, st);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "uv: exit status 2\nerror: failed to install (asked to fail on open-webui==0.11.4)");
  EXPECT_EQ(st.get("openwebui"), "") << "a new environment forgets the packages";
  EXPECT_FALSE(r.progress.dlInfo().Active);
  fs::remove_all(r.p.PythonDir / "3.11");
  fs::remove_all(r.p.WebuiVenv);
  e = setupWebui(c, st);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "нет Python 3.11 (" + (r.p.PythonDir / "3.11/bin/python3").string() + ")");
}
