/*
 * Drives setupWebui and layFaceModel against a fake uv and a local file server, so an installation
 * is judged by the commands issued, the requests made and the files left. WebuiRig ties these
 * together and hands out install contexts whose pins lead to its server. The InstallState carries
 * the record from run to run: its "openwebui" entry, the version and the extra packages joined by
 * "|", decides whether the next run installs again. Several tests therefore run the setup once,
 * disturb the record, the pins file or the model, and run it again.
 */
#include <gtest/gtest.h>

#include "services/runtimes.hpp"
#include "support/fakeuv.hpp"
#include "tavro/digest.hpp"
#include "tavro/platform/process.hpp"
#include "tavro/testing/file_server.hpp"

using namespace tavro;
using testutil::put;

namespace {

const std::string face = "yunet weights\n";

// An installation with the 3.11 runtime and the fake uv in place, and a server
// with the face model.
struct WebuiRig {
  testutil::TempDir dir;
  // The order of the members matters: p is made from dir, uv from both, and env refers into uv, so
  // each must be declared after what it uses.
  Paths p = newPaths(dir.path);
  DownloadTracker progress{systemClock()};
  testutil::FakeUv uv{p, dir / "uv.calls"};
  testutil::ScopedEnv& env = uv.env;
  tavro::testing::FileServer server;
  std::string faceSHA;
  std::vector<std::vector<std::string>> replaced;
  WebuiRig() {
    testutil::putRuntime(p, "3.11");
    tavro::testing::ServedFile f;
    f.body = face;
    server.put("/zoo/yunet.onnx", f);
    // The digest is taken from a file, so the body is written out once; the result is the pin that
    // ctx gives by default.
    put(dir / "d", face);
    faceSHA = fileSHA256(dir / "d").value;
  }
  // An empty sha stands for the true digest of the served model; a test passes another one to have
  // the download refused. Contexts made by one rig share its progress and its replaced list.
  InstallContext ctx(const std::string& sha = "") {
    InstallContext c{p,
                     std::make_shared<const Config>(EnvMap{{"OPENWEBUI_VERSION", "0.11.4"},
                                                           {"FACE_MODEL_URL", server.url("/zoo/yunet.onnx")},
                                                           {"FACE_MODEL_SHA256", sha.empty() ? faceSHA : sha}}),
                     progress};
    // The callback holds the rig's address, so a context must not be used after its rig is gone.
    c.replacing = [this](const std::vector<std::string>& s) { replaced.push_back(s); };
    return c;
  }
  // Gives the calls recorded since the last time it was asked and forgets them. A test that cares
  // only about a later run calls it once before and drops the result.
  std::vector<std::string> uvCalls() { return uv.take(); }
  size_t faceGets() {
    size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise; other requests to the server do not
    // count.
    for (auto& r : server.seen()) n += r.method == "GET" && r.target == "/zoo/yunet.onnx";
    return n;
  }
};

}  // namespace

TEST(WebuiInstall, EnvironmentThenThePinnedPackageWithTheGeometryPackages) {
  WebuiRig r;
  InstallState st;
  auto c = r.ctx();
  ASSERT_FALSE(setupWebui(c, st));
  std::string venv = r.p.WebuiVenv.string();
  // Comparing the whole list fixes the number of commands and their order too: the environment has
  // to exist before packages can go into its python.
  EXPECT_EQ(r.uvCalls(),
            (std::vector<std::string>{
                "uv venv --python " + (r.p.PythonDir / "3.11/bin/python3").string() + " " + venv,
                "uv pip install --link-mode copy --python " + venv + "/bin/python open-webui==0.11.4 trimesh scipy "
                "networkx pymeshfix fast-simplification manifold3d shapely usd-core pi-heif"}));
  EXPECT_EQ(st.get("openwebui"), std::string("0.11.4|") + webuiExtraPackages);
  EXPECT_TRUE(fs::exists(r.p.WebuiExe));
  EXPECT_FALSE(r.progress.dlInfo().Active) << "the estimate is stopped";
  EXPECT_NE(testutil::get(r.p.Logs / "setup.log").find("Installed packages"), std::string::npos);
  EXPECT_EQ(r.replaced, (std::vector<std::vector<std::string>>{{"openwebui"}, {"openwebui"}}))
      << "the chat server is stopped before its environment and its packages change";
  // current: nothing runs
  r.replaced.clear();
  ASSERT_FALSE(setupWebui(c, st));
  EXPECT_TRUE(r.uvCalls().empty());
  EXPECT_TRUE(r.replaced.empty());
  // a state of the version alone installs the packages again, into the same environment
  st.m["openwebui"] = "0.11.4";
  ASSERT_FALSE(setupWebui(c, st));
  auto again = r.uvCalls();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].rfind("uv pip install ", 0), 0u);
}

TEST(WebuiInstall, TheExtraPackagesTakeTheShippedPins) {
  WebuiRig r;
  // Each line tries one rule: pytest is no extra and is left out, Trimesh is matched whatever its
  // letter case and keeps the file's spelling, the text after # is cut, and shapely>=2 is no exact
  // pin, so shapely stays a bare name.
  put(r.p.Root / webuiPinsFile, "pytest==8.3.4\n# geometry\nTrimesh==5.2.0  # meshes\nshapely>=2\nscipy==1.17.1\n");
  EXPECT_EQ(webuiExtraArgs(r.p), (std::vector<std::string>{"Trimesh==5.2.0", "scipy==1.17.1", "networkx", "pymeshfix",
                                                           "fast-simplification", "manifold3d", "shapely", "usd-core",
                                                           "pi-heif"}));
  fs::remove(r.p.Root / webuiPinsFile);
  EXPECT_EQ(webuiExtraArgs(r.p).front(), "trimesh");
  // the shipped pins hold all nine: the chat server runs what the tools' tests ran
  for (auto& a : webuiExtraArgs(newPaths(TAVRO_SOURCE_DIR))) EXPECT_NE(a.find("=="), std::string::npos) << a;
  // and the file is one that every installation holds: the release carries it
  platform::RunOptions opt;
  opt.timeout = std::chrono::seconds(60);
  auto files = platform::runProgram({"python3", (fs::path(TAVRO_SOURCE_DIR) / "scripts/release").string(), "files"}, opt);
  ASSERT_TRUE(files.ok() && files.value.exitCode == 0) << files.err.message();
  // The line breaks put around both texts make this a match of a whole line, the first one
  // included, and not of a part of a longer path.
  EXPECT_NE(("\n" + files.value.output).find(std::string("\n") + webuiPinsFile + "\n"), std::string::npos)
      << files.value.output;
}

TEST(WebuiInstall, AChangeOfTheExtraPinsReinstallsThemAndNothingElseDoes) {
  const std::string pins = "trimesh==4.5.0\nscipy==1.14.1\npytest==8.3.4\n";
  struct Case {
    const char* what;
    std::string next;
    bool reinstalls;
  } cases[] = {
      {"the same pins", pins, false},
      {"a comment and the order", "# geometry\npytest==8.3.4\nscipy==1.14.1  # solver\ntrimesh==4.5.0\n", false},
      {"a pin of a package that is no extra", "trimesh==4.5.0\nscipy==1.14.1\npytest==8.4.0\n", false},
      {"a new version of an extra", "trimesh==4.5.0\nscipy==1.15.0\npytest==8.3.4\n", true},
      {"a pin added", pins + "shapely==2.0.6\n", true},
      {"a pin dropped", "trimesh==4.5.0\npytest==8.3.4\n", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    WebuiRig r;
    InstallState st;
    auto c = r.ctx();
    put(r.p.Root / webuiPinsFile, pins);
    ASSERT_FALSE(setupWebui(c, st));
    // Drops the commands of the first installation, so that the next list holds only what the
    // changed pins caused.
    r.uvCalls();
    put(r.p.Root / webuiPinsFile, k.next);
    ASSERT_FALSE(setupWebui(c, st));
    auto calls = r.uvCalls();
    if (!k.reinstalls) {
      EXPECT_TRUE(calls.empty()) << ::testing::PrintToString(calls);
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    std::string want = "open-webui==0.11.4";
    // Built with webuiExtraArgs, so the expected order is that of the package list and not that of
    // the pins file.
    for (auto& a : webuiExtraArgs(r.p)) want += " " + a;
    EXPECT_NE(calls[0].find(want), std::string::npos) << calls[0];
    // recorded: the next start leaves it
    ASSERT_FALSE(setupWebui(c, st));
    EXPECT_TRUE(r.uvCalls().empty());
  }
}

TEST(WebuiInstall, TheFaceModelIsLaidCheckedAndKept) {
  WebuiRig r;
  InstallState st;
  auto c = r.ctx();
  ASSERT_FALSE(setupWebui(c, st));
  fs::path model = r.p.Root / "openwebui/models/face_detection_yunet_2023mar.onnx";
  EXPECT_EQ(faceModelPath(r.p), model);
  EXPECT_EQ(testutil::get(model), face);
  EXPECT_EQ(r.faceGets(), 1u);
  // present and whole: not fetched again
  ASSERT_FALSE(setupWebui(c, st));
  EXPECT_EQ(r.faceGets(), 1u);
  // damaged: fetched again
  put(model, "half");
  ASSERT_FALSE(setupWebui(c, st));
  EXPECT_EQ(testutil::get(model), face);
  EXPECT_EQ(r.faceGets(), 2u);
  // a file that does not match the pin is refused and nothing stays
  fs::remove(model);
  // A digest of the right length that the served file does not have, so the refusal comes after
  // the download and not before it.
  auto wrong = r.ctx(std::string(64, 'a'));
  Error e = layFaceModel(wrong);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "контрольная сумма не совпала (файл повреждён при скачивании)");
  EXPECT_FALSE(fs::exists(model));
  EXPECT_FALSE(r.progress.dlInfo().Active);
  // no pin: refused before any download
  InstallContext unpinned{r.p, std::make_shared<const Config>(EnvMap{{"OPENWEBUI_VERSION", "0.11.4"}}), r.progress};
  EXPECT_EQ(layFaceModel(unpinned).message(), "FACE_MODEL_SHA256 не задан в versions.env");
  // Two good fetches and the refused one make 3; the attempt without a pin added none.
  EXPECT_EQ(r.faceGets(), 3u);
  // the tool works without it: the step goes on, says why in the log, and tries again next time
  Logger log;
  log.open(r.p.Logs / "launcher.log");
  wrong.log = &log;
  ASSERT_FALSE(setupWebui(wrong, st));
  EXPECT_EQ(st.get("openwebui"), std::string("0.11.4|") + webuiExtraPackages);
  EXPECT_FALSE(fs::exists(model));
  EXPECT_NE(testutil::get(r.p.Logs / "launcher.log")
                .find("face detector not laid: контрольная сумма не совпала (файл повреждён при скачивании)"),
            std::string::npos);
  EXPECT_EQ(r.faceGets(), 4u);
}

TEST(WebuiInstall, FailuresLeaveTheStateAndEndTheEstimate) {
  WebuiRig r;
  InstallState st;
  st.m["openwebui"] = "0.10.0|old";
  r.env.set("TAVRO_FAKE_UV_FAIL", "open-webui==0.11.4");
  auto c = r.ctx();
  Error e = setupWebui(c, st);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "uv: exit status 2\nerror: failed to install (asked to fail on open-webui==0.11.4)");
  // The record is dropped once a new environment is made and before its packages are in. If
  // "0.10.0|old" stayed after the failure, it would describe packages that the new environment
  // does not hold.
  EXPECT_EQ(st.get("openwebui"), "") << "a new environment forgets the packages";
  EXPECT_FALSE(r.progress.dlInfo().Active);
  EXPECT_EQ(r.faceGets(), 0u);
  fs::remove_all(r.p.PythonDir / "3.11");
  // With the environment gone as well, a new one has to be made, and that takes the 3.11
  // interpreter removed above.
  fs::remove_all(r.p.WebuiVenv);
  e = setupWebui(c, st);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "нет Python 3.11 (" + (r.p.PythonDir / "3.11/bin/python3").string() + ")");
}

// After a repair (the record erased) the chat server's packages are installed again, a damaged
// one too: uv keeps a package already at its pinned version unless told to reinstall it.
TEST(WebuiInstall, ARepairReinstallsThePackagesItFindsInstalled) {
  WebuiRig r;
  InstallState st;
  auto c = r.ctx();
  ASSERT_FALSE(setupWebui(c, st));
  r.uvCalls();
  fs::path sp = r.p.WebuiVenv / "lib/python3/site-packages";
  ASSERT_TRUE(fs::exists(sp / "open_webui-0.11.4.dist-info"));
  // Only the code is damaged; the dist-info folder stays, so to uv the package still looks
  // installed at its version.
  fs::remove(sp / "open_webui/__init__.py");
  st.m.erase("openwebui");
  ASSERT_FALSE(setupWebui(c, st));
  auto calls = r.uvCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find(" --reinstall "), std::string::npos) << calls[0];
  EXPECT_TRUE(fs::exists(sp / "open_webui/__init__.py")) << "installed again";
  // a new version over a record that holds one installs as usual, without reinstalling the rest
  auto next = r.ctx();
  // Here the record is present and only its version differs, 0.11.3 against 0.11.4. That is an
  // upgrade and not a repair, which is told by a missing record over an existing environment.
  st.m["openwebui"] = "0.11.3|" + std::string(webuiExtraPackages);
  ASSERT_FALSE(setupWebui(next, st));
  calls = r.uvCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].find("--reinstall"), std::string::npos) << calls[0];
}
