#include <gtest/gtest.h>

#include "services/runtimes.hpp"
#include "support/archives.hpp"
#include "support/fakeuv.hpp"
#include "tavro/digest.hpp"
#include "tavro/platform/process.hpp"
#include "tavro/testing/file_server.hpp"

using namespace tavro;
using testutil::put;

namespace {

// The source archive of a tag: one top folder holding main.py and requirements.txt.
std::string sourceZip(const fs::path& work) {
  return testutil::zipOf(work, "ComfyUI-0.39.0", {{"main.py", "print(1)\n"}, {"requirements.txt", "aiohttp\n"}});
}

struct ComfyRig {
  testutil::TempDir dir;
  Paths p = newPaths(dir / "inst");
  tavro::testing::FileServer server;
  DownloadTracker progress{systemClock()};
  testutil::FakeUv uv{p, dir / "uv.calls"};
  testutil::ScopedEnv& env = uv.env;
  std::vector<std::string> steps;
  std::string zip, digest;
  Logger log;
  ComfyRig() {
    fs::create_directories(p.Tmp);
    testutil::putRuntime(p, "3.12");
    zip = sourceZip(dir.path);
    put(dir / "z.bin", zip);
    digest = fileSHA256(dir / "z.bin").value;
    tavro::testing::ServedFile f;
    f.body = zip;
    server.put("/archive/refs/tags/v0.39.0.zip", f);
    log.open(p.Logs / "launcher.log");
  }
  InstallContext ctx(const std::string& vendor, EnvMap change = {}) {
    EnvMap v{{"COMFYUI_REF", "v0.39.0"},
             {"COMFYUI_URL", server.url("/archive/refs/tags/{version}.zip")},
             {"COMFYUI_SHA256", digest},
             {"TORCH_PACKAGES", "torch==2.14.1 \t torchvision==0.29.1"},
             {"TORCH_INDEX", "https://download.pytorch.org/whl/cu130"},
             {"TORCH_ROCM_PACKAGES", "torch==2.14.1 torchvision==0.29.1"},
             {"TORCH_ROCM_INDEX", "https://download.pytorch.org/whl/rocm7.2"}};
    for (auto& [k, val] : change) v[k] = val;
    InstallContext c{p, std::make_shared<const Config>(std::move(v)), progress};
    c.vendor = vendor;
    c.step = [this](const std::string& s) { steps.push_back(s); };
    c.log = &log;
    return c;
  }
  std::vector<std::string> uvCalls() { return uv.take(); }
};

}  // namespace

TEST(ComfyInstall, SourceEnvironmentPyTorchAndRequirementsThenNothingMore) {
  ComfyRig r;
  State st;
  auto c = r.ctx("nvidia");
  ASSERT_FALSE(setupComfy(c, st));
  std::string venv = (r.p.Runtime / "venv-comfyui").string(), py = venv + "/bin/python";
  EXPECT_EQ(r.uvCalls(),
            (std::vector<std::string>{
                "uv venv --python " + (r.p.PythonDir / "3.12/bin/python3").string() + " " + venv,
                "uv pip install --link-mode copy --python " + py +
                    " torch==2.14.1 torchvision==0.29.1 --index-url https://download.pytorch.org/whl/cu130",
                "uv pip install --link-mode copy --python " + py + " -r " + (r.p.ComfyDir / "requirements.txt").string()}));
  EXPECT_EQ(testutil::get(r.p.ComfyDir / "main.py"), "print(1)\n");
  EXPECT_EQ(st.get("comfyui"), "v0.39.0");
  EXPECT_EQ(st.get("comfyui_deps"),
            "v0.39.0|torch==2.14.1 \t torchvision==0.29.1|https://download.pytorch.org/whl/cu130");
  for (auto d : {"models", "input", "output", "user", "custom_nodes"}) EXPECT_TRUE(fs::is_directory(r.p.ComfyData / d)) << d;
  EXPECT_EQ(r.steps, (std::vector<std::string>{"PyTorch (~3 ГБ)", "зависимости ComfyUI"}));
  EXPECT_FALSE(r.progress.dlInfo().Active);
  EXPECT_TRUE(fs::is_empty(r.p.Tmp));
  ASSERT_FALSE(setupComfy(c, st));
  EXPECT_TRUE(r.uvCalls().empty()) << "current: nothing runs";
  EXPECT_EQ(testutil::get(r.p.Logs / "launcher.log").find("another graphics card vendor"), std::string::npos);

  // the card is now a Radeon: a new environment with the ROCm wheels of PyTorch's ROCm index
  auto amd = r.ctx("amd");
  ASSERT_FALSE(setupComfy(amd, st));
  auto calls = r.uvCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].rfind("uv venv ", 0), 0u);
  EXPECT_EQ(calls[1], "uv pip install --link-mode copy --python " + py +
                          " torch==2.14.1 torchvision==0.29.1 --index-url https://download.pytorch.org/whl/rocm7.2");
  EXPECT_EQ(st.get("comfyui_deps"),
            "v0.39.0|torch==2.14.1 torchvision==0.29.1|https://download.pytorch.org/whl/rocm7.2");
  EXPECT_NE(testutil::get(r.p.Logs / "launcher.log").find("PyTorch for another graphics card vendor: recreating " + venv),
            std::string::npos);
  EXPECT_TRUE(isROCmDeps("x|torch-ROCm.whl|"));
  EXPECT_FALSE(isROCmDeps("v0.39.0|torch==2.14.1|https://download.pytorch.org/whl/cu130"));
}

TEST(ComfyInstall, AnUnpinnedOrWrongSourceIsRefused) {
  ComfyRig r;
  State st;
  auto unpinned = r.ctx("nvidia", {{"COMFYUI_SHA256", ""}});
  Error e = setupComfy(unpinned, st);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "COMFYUI_SHA256 не задан в versions.env: архив исходников не проверить");
  EXPECT_TRUE(r.server.seen().empty()) << "nothing unchecked is fetched";
  auto wrong = r.ctx("nvidia", {{"COMFYUI_SHA256", std::string(64, 'c')}});
  e = setupComfy(wrong, st);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "контрольная сумма не совпала (файл повреждён при скачивании)");
  EXPECT_FALSE(fs::exists(r.p.ComfyDir));
  EXPECT_TRUE(fs::is_empty(r.p.Tmp));
  EXPECT_EQ(st.get("comfyui"), "");
  // a failing PyTorch installation keeps the packages' key unset and ends the estimate
  r.env.set("FAKE_UV_FAIL", "torch==2.14.1");
  auto c = r.ctx("nvidia");
  e = setupComfy(c, st);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("uv: exit status 2\n", 0), 0u) << e.message();
  EXPECT_EQ(st.get("comfyui_deps"), "");
  EXPECT_FALSE(r.progress.dlInfo().Active);
}

TEST(ComfyInstall, ANewEnvironmentForgetsItsPackagesOnDiskBeforeAnyInstallFails) {
  // saved as installed, then the environment breaks and PyTorch fails to install
  ComfyRig r;
  State st;
  auto c = r.ctx("nvidia");
  ASSERT_FALSE(setupComfy(c, st));
  ASSERT_FALSE(st.save(r.p));
  fs::remove_all(r.p.Runtime / "venv-comfyui");
  r.uvCalls();
  r.env.set("FAKE_UV_FAIL", "torch==2.14.1");
  ASSERT_TRUE(setupComfy(c, st));
  EXPECT_EQ(loadState(r.p).get("comfyui_deps"), "") << "the next run installs the packages into the new environment";
  EXPECT_EQ(loadState(r.p).get("comfyui"), "v0.39.0") << "the source stays recorded";
  r.env.set("FAKE_UV_FAIL", "@none@");
  State again = loadState(r.p);
  ASSERT_FALSE(setupComfy(c, again));
  auto calls = r.uvCalls();
  ASSERT_EQ(calls.size(), 4u) << "the failed run (environment, PyTorch), then both installs again";
  EXPECT_NE(calls[2].find("torch==2.14.1"), std::string::npos);
}

TEST(ComfyInstall, AnEnvironmentMadeAnewWithTheSamePackagesStaysRecordedOnDisk) {
  // the key is forgotten on disk, then set back to the value the map held: still a change to save
  ComfyRig r;
  auto c = r.ctx("nvidia");
  {
    State first;
    ASSERT_FALSE(setupComfy(c, first));
    ASSERT_FALSE(first.save(r.p));
  }
  std::string deps = loadState(r.p).get("comfyui_deps");
  ASSERT_NE(deps, "");
  fs::remove_all(r.p.Runtime / "venv-comfyui");
  State st = loadState(r.p);
  ASSERT_FALSE(setupComfy(c, st));
  ASSERT_EQ(st.get("comfyui_deps"), deps);
  ASSERT_FALSE(st.saveChanges(r.p));
  EXPECT_EQ(loadState(r.p).get("comfyui_deps"), deps) << "the next start would reinstall PyTorch";
}
