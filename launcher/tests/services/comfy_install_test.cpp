/*
 * Runs setupComfy against an in-process file server and a fake uv, then compares the recorded uv
 * command lines, the files on disk, the error texts and the InstallState keys. ComfyRig serves a
 * zip checked by its SHA-256; GitRig builds on it with a git repository, whose archive is checked
 * against the tree id of its commit. A test takes a context from a rig, passes it to setupComfy
 * with an InstallState, and passes the same state again to see what a later run does. That state
 * carries the memory between runs: "comfyui" holds the installed ref, "comfyui_deps" the ref,
 * packages and index joined by "|". Recorded uv calls and server requests belong to one rig, so
 * tests drain the calls between runs.
 */
#include <gtest/gtest.h>

#include "services/runtimes.hpp"
#include "support/archives.hpp"
#include "support/fakeuv.hpp"
#include "tavro/digest.hpp"
#include "tavro/fmt.hpp"
#include "tavro/gittree.hpp"
#include "tavro/i18n.hpp"
#include "tavro/platform/process.hpp"
#include "tavro/testing/file_server.hpp"
#include "tavro/testing/git_fixture.hpp"

using namespace tavro;
using testutil::put;

namespace {

// The source archive of a tag: one top folder holding main.py and requirements.txt.
std::string sourceZip(const fs::path& work) {
  // The requirements name torch and torchvision without versions beside a versioned aiohttp; the
  // repair test relies on this to see that only aiohttp is reinstalled by name. Tests also serve
  // this zip as v0.40.0, so the installer must accept a top folder that does not match the tag.
  return testutil::zipOf(work, "ComfyUI-0.39.0", {{"main.py", "print(1)\n"}, {"requirements.txt", "torch\ntorchvision\naiohttp>=3.11\n"}});
}

// Member order matters: p and uv are built from dir, and env is a reference into uv, so each must
// be declared after what it uses. They are destroyed in reverse, which leaves the temporary folder
// until last.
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
    setLang("ru");  // the texts below are the Russian ones, whichever test ran before
    fs::create_directories(p.Tmp);
    // The expected "uv venv --python" path, 3.12/bin/python3 under PythonDir, comes from this
    // runtime.
    testutil::putRuntime(p, "3.12");
    zip = sourceZip(dir.path);
    put(dir / "z.bin", zip);
    // The pin is computed from the very bytes the server hands out, so the default context passes
    // the checksum and a test must override COMFYUI_SHA256 to make it fail.
    digest = fileSHA256(dir / "z.bin").value;
    server.put("/archive/refs/tags/v0.39.0.zip", testutil::served(zip));
    log.open(p.Logs / "launcher.log");
  }
  // Builds the settings of one run. Contexts of the same rig share its progress, log and steps,
  // and the step callback captures this, so a context must not outlive its rig.
  InstallContext ctx(const std::string& vendor, EnvMap change = {}) {
    // TORCH_PACKAGES is separated by a space, a tab and a space: the uv command must show the two
    // packages split cleanly, while comfyui_deps keeps the text as written here.
    EnvMap v{{"COMFYUI_REF", "v0.39.0"},
             {"COMFYUI_URL", server.url("/archive/refs/tags/{version}.zip")},
             {"COMFYUI_SHA256", digest},
             {"TORCH_PACKAGES", "torch==2.14.1 \t torchvision==0.29.1"},
             {"TORCH_INDEX", "https://download.pytorch.org/whl/cu130"},
             {"TORCH_ROCM_PACKAGES", "torch==2.14.1 torchvision==0.29.1"},
             {"TORCH_ROCM_INDEX", "https://download.pytorch.org/whl/rocm7.2"}};
    // Applied after the defaults, so a key in change replaces the default value and a new key is
    // added.
    for (auto& [k, val] : change) v[k] = val;
    InstallContext c{p, std::make_shared<const Config>(std::move(v)), progress};
    c.vendor = vendor;
    c.step = [this](const std::string& s) { steps.push_back(s); };
    c.log = &log;
    c.githubApi = server.url("");  // no test asks the real one
    return c;
  }
  // Hands over the calls recorded since the last take, so a test can call it just to discard those
  // of its setup.
  std::vector<std::string> uvCalls() { return uv.take(); }
};

}  // namespace

// Follows one state through four runs: a first install, a repeat that does nothing, a switch to
// AMD, and a switch back to NVIDIA together with a new source.
TEST(ComfyInstall, SourceEnvironmentPyTorchAndRequirementsThenNothingMore) {
  ComfyRig r;
  InstallState st;
  auto c = r.ctx("nvidia");
  ASSERT_FALSE(setupComfy(c, st));
  std::string venv = (r.p.Runtime / "venv-comfyui").string(), py = venv + "/bin/python";
  // The whole list is compared, so order counts: the environment first, then PyTorch from its own
  // index, then the requirements. With PyTorch already there, the unpinned torch line of
  // requirements.txt is met and does not choose a build.
  EXPECT_EQ(r.uvCalls(),
            (std::vector<std::string>{
                "uv venv --python " + (r.p.PythonDir / "3.12/bin/python3").string() + " " + venv,
                "uv pip install --link-mode copy --python " + py +
                    " torch==2.14.1 torchvision==0.29.1 --index-url https://download.pytorch.org/whl/cu130",
                "uv pip install --link-mode copy --python " + py + " -r " + (r.p.ComfyDir / "requirements.txt").string()}));
  EXPECT_EQ(testutil::get(r.p.ComfyDir / "main.py"), "print(1)\n");
  EXPECT_EQ(st.get("comfyui"), "v0.39.0");
  // The raw setting is recorded, tab included, although uv received the packages with single
  // spaces. The record is what the next run is compared with.
  EXPECT_EQ(st.get("comfyui_deps"),
            "v0.39.0|torch==2.14.1 \t torchvision==0.29.1|https://download.pytorch.org/whl/cu130");
  for (auto d : {"models", "input", "output", "user", "custom_nodes"}) EXPECT_TRUE(fs::is_directory(r.p.ComfyData / d)) << d;
  // Creating the environment and fetching the source report no step; the two package installs do.
  EXPECT_EQ(r.steps, (std::vector<std::string>{"PyTorch (~3 ГБ)", "зависимости ComfyUI"}));
  EXPECT_FALSE(r.progress.dlInfo().Active);
  EXPECT_TRUE(fs::is_empty(r.p.Tmp));
  ASSERT_FALSE(setupComfy(c, st));
  EXPECT_TRUE(r.uvCalls().empty()) << "current: nothing runs";
  // Neither the first install nor the repeat may log a vendor change; this makes the same search
  // after the AMD run meaningful.
  EXPECT_EQ(testutil::get(r.p.Logs / "launcher.log").find("another graphics card vendor"), std::string::npos);

  // the card is now a Radeon: a new environment with the ROCm wheels of PyTorch's ROCm index
  auto amd = r.ctx("amd");
  ASSERT_FALSE(setupComfy(amd, st));
  auto calls = r.uvCalls();
  // The source is unchanged, yet there are three calls: a vendor change costs a new environment
  // and both package installs.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].rfind("uv venv ", 0), 0u);
  EXPECT_EQ(calls[1], "uv pip install --link-mode copy --python " + py +
                          " torch==2.14.1 torchvision==0.29.1 --index-url https://download.pytorch.org/whl/rocm7.2");
  EXPECT_EQ(st.get("comfyui_deps"),
            "v0.39.0|torch==2.14.1 torchvision==0.29.1|https://download.pytorch.org/whl/rocm7.2");
  EXPECT_NE(testutil::get(r.p.Logs / "launcher.log").find("PyTorch for another graphics card vendor: recreating " + venv),
            std::string::npos);
  // a new source and the card back to NVIDIA at once: still told from what was installed
  auto back = r.ctx("nvidia", {{"COMFYUI_REF", "v0.40.0"}});
  // The same bytes under the new tag, so the digest that ctx pins still holds.
  r.server.put("/archive/refs/tags/v0.40.0.zip", testutil::served(r.zip));
  ASSERT_FALSE(setupComfy(back, st));
  calls = r.uvCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].rfind("uv venv ", 0), 0u) << "the ROCm environment is made anew";
  // The index field is empty and the only hint is "ROCm" in the wheel name, so the packages are
  // searched too and letter case is ignored.
  EXPECT_TRUE(isROCmDeps("x|torch-ROCm.whl|"));
  EXPECT_FALSE(isROCmDeps("v0.39.0|torch==2.14.1|https://download.pytorch.org/whl/cu130"));
}

// The same pinned versions from another index are met in uv's eyes: a changed index puts its
// build in their place by name, where the old build would stay and be recorded as the new one.
TEST(ComfyInstall, AChangedPyTorchIndexInstallsItsBuild) {
  ComfyRig r;
  InstallState st;
  auto c = r.ctx("nvidia");
  ASSERT_FALSE(setupComfy(c, st));
  // Drops the three calls of the first install, so the count below covers the index change alone.
  r.uvCalls();
  std::string py = (r.p.Runtime / "venv-comfyui/bin/python").string();
  auto cu128 = r.ctx("nvidia", {{"TORCH_INDEX", "https://download.pytorch.org/whl/cu128"}});
  ASSERT_FALSE(setupComfy(cu128, st));
  auto calls = r.uvCalls();
  // Both indexes are NVIDIA builds, so the environment is kept and there is no "uv venv" call,
  // unlike the change of vendor above.
  ASSERT_EQ(calls.size(), 2u) << "the same environment, PyTorch and the requirements";
  // Reinstalling goes package by package, with the names taken from the specs: "torch==2.14.1"
  // gives "--reinstall-package torch".
  EXPECT_EQ(calls[0], "uv pip install --link-mode copy --python " + py +
                          " torch==2.14.1 torchvision==0.29.1 --reinstall-package torch --reinstall-package torchvision"
                          " --index-url https://download.pytorch.org/whl/cu128");
  EXPECT_EQ(st.get("comfyui_deps"), "v0.39.0|torch==2.14.1 \t torchvision==0.29.1|https://download.pytorch.org/whl/cu128");
  // new versions on the same index need no more than uv does anyway
  auto newer = r.ctx("nvidia", {{"TORCH_INDEX", "https://download.pytorch.org/whl/cu128"},
                                {"TORCH_PACKAGES", "torch==2.15.0 torchvision==0.30.0"}});
  ASSERT_FALSE(setupComfy(newer, st));
  calls = r.uvCalls();
  ASSERT_FALSE(calls.empty());
  // Checks the plain and the per-package flag at once, since "--reinstall" begins both.
  EXPECT_EQ(calls[0].find("--reinstall"), std::string::npos) << calls[0];
  // a new source and a new index at once: the index is still told from what was installed
  auto both = r.ctx("nvidia", {{"COMFYUI_REF", "v0.40.0"}, {"TORCH_INDEX", "https://download.pytorch.org/whl/cu130"},
                               {"TORCH_PACKAGES", "torch==2.15.0 torchvision==0.30.0"}});
  r.server.put("/archive/refs/tags/v0.40.0.zip", testutil::served(r.zip));
  // The state still records cu128 from the run before, so cu130 counts as a changed index even
  // though the ref part of the record changes in the same run.
  ASSERT_FALSE(setupComfy(both, st));
  calls = r.uvCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls[0].find("--reinstall-package torch --reinstall-package torchvision"), std::string::npos) << calls[0];
}

// The name ends where a version operator or an extras bracket begins. For a wheel URL it is the
// part of the file name before the first "-", so ".../torch-2.9.1%2B...whl" gives "torch". A spec
// without a name gives an empty string.
TEST(ComfyInstall, PackageNamesOfRequirementLines) {
  for (auto [spec, name] : std::vector<std::pair<std::string, std::string>>{
           {"torch==2.14.1", "torch"},
           {"torchvision>=0.29,<1", "torchvision"},
           {"rocm-sdk-core[extra]==7.2.1", "rocm-sdk-core"},
           {"https://repo.radeon.com/rocm/windows/rocm-rel-7.2.1/torch-2.9.1%2Brocm7.2.1-cp312-cp312-win_amd64.whl",
            "torch"},
           {"==1", ""}})
    EXPECT_EQ(packageName(spec), name) << spec;
  // The index is the last of the three "|" fields, and stays empty when the packages are given
  // without one.
  EXPECT_EQ(depIndex("v0.39.0|torch==2.14.1|https://download.pytorch.org/whl/cu130"), "https://download.pytorch.org/whl/cu130");
  EXPECT_EQ(depIndex("v0.39.0|torch.whl|"), "");
}

TEST(ComfyInstall, AnUnpinnedOrWrongSourceIsRefused) {
  ComfyRig r;
  InstallState st;
  // The right length for a SHA-256 in hex, so the run gets as far as comparing it with the
  // downloaded file.
  auto wrong = r.ctx("nvidia", {{"COMFYUI_SHA256", std::string(64, 'c')}});
  Error e = setupComfy(wrong, st);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "контрольная сумма не совпала (файл повреждён при скачивании)");
  EXPECT_FALSE(fs::exists(r.p.ComfyDir));
  EXPECT_TRUE(fs::is_empty(r.p.Tmp));
  EXPECT_EQ(st.get("comfyui"), "");
  // a failing PyTorch installation keeps the packages' key unset and ends the estimate
  r.env.set("TAVRO_FAKE_UV_FAIL", "torch==2.14.1");
  auto c = r.ctx("nvidia");
  e = setupComfy(c, st);
  ASSERT_TRUE(e);
  // Only the start is compared, because the output of uv follows the status line.
  EXPECT_EQ(e.message().rfind("uv: exit status 2\n", 0), 0u) << e.message();
  EXPECT_EQ(st.get("comfyui_deps"), "");
  EXPECT_FALSE(r.progress.dlInfo().Active);
}

TEST(ComfyInstall, ANewEnvironmentForgetsItsPackagesOnDiskBeforeAnyInstallFails) {
  // saved as installed, then the environment breaks and PyTorch fails to install
  ComfyRig r;
  InstallState st;
  auto c = r.ctx("nvidia");
  ASSERT_FALSE(setupComfy(c, st));
  // Puts the finished install on disk; without it there would be no recorded packages for the
  // failing run to forget.
  ASSERT_FALSE(st.save(r.p));
  fs::remove_all(r.p.Runtime / "venv-comfyui");
  r.uvCalls();
  r.env.set("TAVRO_FAKE_UV_FAIL", "torch==2.14.1");
  ASSERT_TRUE(setupComfy(c, st));
  // The test does not save after the failure, so setupComfy itself must have erased the key on
  // disk before it ran the install. Otherwise a restart would trust the old record and leave the
  // new environment empty.
  EXPECT_EQ(loadInstallState(r.p).get("comfyui_deps"), "") << "the next run installs the packages into the new environment";
  EXPECT_EQ(loadInstallState(r.p).get("comfyui"), "v0.39.0") << "the source stays recorded";
  // A text that no uv call contains, so the fake stops failing.
  r.env.set("TAVRO_FAKE_UV_FAIL", "@none@");
  InstallState again = loadInstallState(r.p);
  ASSERT_FALSE(setupComfy(c, again));
  auto calls = r.uvCalls();
  // Two and two: the environment made by the failed run is kept, so the second run has no "uv
  // venv" and calls[2] is already PyTorch.
  ASSERT_EQ(calls.size(), 4u) << "the failed run (environment, PyTorch), then both installs again";
  EXPECT_NE(calls[2].find("torch==2.14.1"), std::string::npos);
}

namespace {

// Ends in a slash, as the ref or commit id is appended directly.
const char* const commitsPath = "/repos/Comfy-Org/ComfyUI/commits/";

// A ComfyUI source as git makes it: the fixture repository, its commit's archive by
// `git archive` served under the commit id, and GitHub's API naming that commit and tree.
struct GitRig : ComfyRig {
  tavro::testing::GitRepo repo{dir / "repo"};
  std::string commit, tree;
  // The hook runs after the fixture is laid out and before the commit, so its changes belong to
  // the commit and to the tree the API names. Later changes to repo do not, which is how tests
  // produce an archive that differs.
  explicit GitRig(const std::function<void(tavro::testing::GitRepo&)>& before = nullptr) {
    repo.layFixture();
    if (before) before(repo);
    commit = repo.commit();
    tree = repo.rev("HEAD^{tree}");
    // Needs commit to be set already: serve uses it for both the URL and the top folder, whichever
    // revision it packs.
    serve(commit);
    answer("v0.39.0", testutil::served(apiAnswer(commit, tree)));
    // an installed older source, which only a checked one may replace
    put(p.ComfyDir / "main.py", "old\n");
    had.m["comfyui"] = "v0.38.0";
  }
  // Shaped like GitHub's commit answer: the commit id is the outer "sha", the tree id the one
  // under commit.tree. The two must not be confused.
  static std::string apiAnswer(const std::string& sha, const std::string& treeId) {
    return R"({"sha": ")" + sha + R"(", "node_id": "C_x", "commit": {"message": "v", "tree": {"sha": ")" + treeId +
           R"(", "url": "x"}}, "parents": []})";
  }
  // The archive of rev, served where the archive of the fixture's commit is fetched.
  void serve(const std::string& rev) {
    server.put("/archive/" + commit + ".tar.gz", testutil::served(repo.archive(rev, "ComfyUI-" + commit + "/", "tar.gz")));
  }
  // Answering the same ref again replaces the earlier answer, so a test can override the good one
  // set by the constructor.
  void answer(const std::string& ref, tavro::testing::ServedFile f) { server.put(commitsPath + ref, std::move(f)); }
  // Settings are layered: the caller's change goes over these git values, and those go over the
  // defaults of ctx, where they replace the zip's URL and digest.
  InstallContext gitCtx(EnvMap change = {}) {
    EnvMap v{{"COMFYUI_URL", server.url("/archive/{commit}.tar.gz")},
             {"COMFYUI_SHA256", ""},
             {"COMFYUI_COMMIT", ""},
             {"COMFYUI_TREE", ""}};
    for (auto& [k, val] : change) v[k] = val;
    return ctx("nvidia", v);
  }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (auto& q : server.seen()) out.push_back(q.target);
    return out;
  }
  // The installed source as it was, and no leftovers of the refused one.
  void expectNothingReplaced(const InstallState& st, const std::string& why) {
    // "old" is what the constructor wrote, so this also catches a source that was removed and not
    // put back. The last check drains the uv calls and holds only if the test has left none from
    // an earlier run.
    EXPECT_EQ(testutil::get(p.ComfyDir / "main.py"), "old\n") << why;
    EXPECT_EQ(st.get("comfyui"), "v0.38.0") << why;
    EXPECT_FALSE(fs::exists(fs::path(p.ComfyDir.string() + ".new"))) << why;
    EXPECT_TRUE(fs::is_empty(p.Tmp)) << why;
    EXPECT_TRUE(uvCalls().empty()) << why;
  }
  // Tests copy this before a run, because setupComfy changes the state it is given.
  InstallState had;
};

}  // namespace

TEST(ComfyGitSource, TheCommitGitHubNamesIsFetchedByItsIdAndReplacesTheOldSourceWhenItsTreeMatches) {
  GitRig r;
  InstallState st = r.had;
  auto c = r.gitCtx();
  ASSERT_FALSE(setupComfy(c, st));
  auto seen = r.server.seen();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, std::string(commitsPath) + "v0.39.0");
  EXPECT_EQ(seen[0].headers["accept"], "application/vnd.github+json");
  EXPECT_EQ(seen[0].headers["user-agent"], "Tavro-Studio");
  // The first request is the API's; the archive may take more than one, so the count is open but
  // the target is not.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].target, "/archive/" + r.commit + ".tar.gz") << "never by the tag";
  EXPECT_EQ(testutil::get(r.p.ComfyDir / "main.py"), "print(1)\n");
  // The link and the executable bit are part of a git tree, so an unpacking that lost either would
  // give another tree id.
  EXPECT_EQ(fs::read_symlink(r.p.ComfyDir / "latest"), "a/x.txt");
  EXPECT_TRUE((fs::status(r.p.ComfyDir / "run.sh").permissions() & fs::perms::owner_exec) != fs::perms::none);
  // Computed again from the installed folder, so it proves the files on disk and not just the
  // archive.
  EXPECT_EQ(gitTreeId(r.p.ComfyDir).value, r.tree);
  EXPECT_FALSE(fs::exists(fs::path(r.p.ComfyDir.string() + ".new")));
  EXPECT_TRUE(fs::is_empty(r.p.Tmp));
  EXPECT_EQ(st.get("comfyui"), "v0.39.0");
  EXPECT_EQ(r.uvCalls().size(), 3u) << "then the environment and its packages, as after any new source";
}

TEST(ComfyGitSource, AnArchiveThatDiffersFromTheCommitsTreeIsRefusedAndNothingIsReplaced) {
  using tavro::testing::GitRepo;
  struct Case {
    const char* what;
    std::function<void(GitRepo&)> change;
  };
  // Git compares a folder's name as if it ended in "/", which sorts "a-b", "a.b.extra", "a/", "a0"
  // in that order. The missing and the extra file therefore sit right beside the folder "a", where
  // a wrong sort would also give a wrong id.
  const Case cases[] = {
      {"one changed byte", [](GitRepo& g) { g.put("a/b/c/deep.txt", "deeP\n"); }},
      {"a changed mode", [](GitRepo& g) { g.put("run.sh", "#!/bin/sh\necho run\n", 0644); }},
      {"a missing file", [](GitRepo& g) { fs::remove(g.work() / "a-b"); }},
      {"an extra file", [](GitRepo& g) { g.put("a.b.extra", ""); }},
  };
  for (const auto& k : cases) {
    GitRig r;
    k.change(r.repo);
    std::string other = r.repo.commit(k.what);
    // The altered revision is served under the URL and top folder of the first commit, while the
    // API still names the first tree; only the content can reveal the difference.
    r.serve(other);
    InstallState st = r.had;
    auto c = r.gitCtx();
    Error e = setupComfy(c, st);
    ASSERT_TRUE(e) << k.what;
    EXPECT_EQ(e.message(), format("архив ComfyUI не совпал с коммитом %s: дерево архива %s, должно быть %s; "
                                  "ничего не заменено",
                                  r.commit, r.repo.rev(other + "^{tree}"), r.tree))
        << k.what;
    r.expectNothingReplaced(st, k.what);
  }
}

TEST(ComfyGitSource, ExportAttributesAreNamedAsTheReasonAnArchiveCannotMatch) {
  // git archive obeys export-ignore and leaves a0 out, while the commit's tree still lists it. The
  // ids can therefore not agree even for an unaltered archive, and the error has to say why.
  GitRig r([](tavro::testing::GitRepo& g) { g.put(".gitattributes", "a0 export-ignore\n"); });
  InstallState st = r.had;
  auto c = r.gitCtx();
  Error e = setupComfy(c, st);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("архив ComfyUI не может совпасть с коммитом " + r.commit +
                                  ": в .gitattributes есть export-ignore или export-subst",
                              0),
            0u)
      << e.message();
  EXPECT_NE(e.message().find("должно быть " + r.tree), std::string::npos);
  r.expectNothingReplaced(st, "export-ignore");
}

TEST(ComfyGitSource, APinnedTreeAsksNoApiAndIsCheckedAllTheSame) {
  GitRig r;
  tavro::testing::ServedFile broken;
  broken.status = 500;
  // From here on a run that asked the API would get a 500, so the successful install below depends
  // on the pins alone.
  r.answer("v0.39.0", broken);
  {  // a wrong pin: refused by the archive's own tree
    InstallState st = r.had;
    // Well-formed but wrong, so it passes the format check and is refused when compared with the
    // tree of the archive.
    auto c = r.gitCtx({{"COMFYUI_COMMIT", r.commit}, {"COMFYUI_TREE", std::string(40, 'e')}});
    Error e = setupComfy(c, st);
    ASSERT_TRUE(e);
    EXPECT_NE(e.message().find("должно быть " + std::string(40, 'e')), std::string::npos) << e.message();
    r.expectNothingReplaced(st, "wrong pin");
  }
  for (auto [key, value] : {std::pair{"COMFYUI_TREE", "abc"}, std::pair{"COMFYUI_COMMIT", "z"}}) {
    InstallState st = r.had;
    // When COMFYUI_TREE is the key under test, both entries carry the same bad value; otherwise
    // the tree is the right one, so the commit alone is at fault.
    auto c = r.gitCtx({{key, value}, {"COMFYUI_TREE", std::string(key) == "COMFYUI_TREE" ? value : r.tree}});
    EXPECT_EQ(setupComfy(c, st).message(), std::string(key) + " в versions.env — не 40 шестнадцатеричных цифр");
  }
  // pinned in upper case, as copied from elsewhere; no old source this time
  fs::remove_all(r.p.ComfyDir);
  InstallState st;
  std::string upper = r.tree;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto c = r.gitCtx({{"COMFYUI_COMMIT", r.commit}, {"COMFYUI_TREE", upper}});
  ASSERT_FALSE(setupComfy(c, st));
  EXPECT_EQ(testutil::get(r.p.ComfyDir / "main.py"), "print(1)\n");
  // The rig's server has seen the refused runs as well, so this covers them along with the
  // successful one.
  for (auto& t : r.targets()) EXPECT_EQ(t.find(commitsPath), std::string::npos) << t;
}

TEST(ComfyGitSource, AnApiThatCannotNameTheTreeIsAClearErrorAndNothingIsFetched) {
  struct Case {
    const char* what;
    // Called after gitCtx, so it can change the server's answer or the finished context, such as
    // its timeout or API address.
    std::function<void(GitRig&, InstallContext&)> set;
    std::string says;  // after "не удалось узнать коммит ComfyUI <ref> у API GitHub: "
  };
  std::string limit = "GitHub ответил 403: лимит запросов к API исчерпан; повторите позже или задайте "
                      "COMFYUI_COMMIT и COMFYUI_TREE в versions.env";
  const Case cases[] = {
      {"an answer without a tree",
       [](GitRig& r, InstallContext&) {
         r.answer("v0.39.0", testutil::served(R"({"sha": ")" + r.commit + R"(", "commit": {"message": "v"}})"));
       },
       "в ответе нет id коммита и его дерева"},
      {"a 403 of the rate limit",
       [](GitRig& r, InstallContext&) {
         tavro::testing::ServedFile f;
         f.status = 403;
         f.statusBody = R"({"message": "API rate limit exceeded for 127.0.0.1.", "documentation_url": "x"})";
         f.headers = {{"X-RateLimit-Remaining", "0"}, {"Content-Type", "application/json"}};
         r.answer("v0.39.0", f);
       },
       limit},
      {"a rate limit told only by the header",
       [](GitRig& r, InstallContext&) {
         tavro::testing::ServedFile f;
         f.status = 403;
         f.headers = {{"X-RateLimit-Remaining", "0"}};
         r.answer("v0.39.0", f);
       },
       limit},
      {"no answer in time",
       [](GitRig& r, InstallContext& c) {
         auto f = testutil::served(GitRig::apiAnswer(r.commit, r.tree));
         f.stalls = 1;
         r.answer("v0.39.0", f);
         c.apiTimeout = std::chrono::milliseconds(300);
       },
       "нет ответа за 0.3 с"},
      {"another status",
       [](GitRig& r, InstallContext&) {
         tavro::testing::ServedFile f;
         f.status = 422;
         f.statusBody = R"({"message": "No commit found for SHA: v0.39.0"})";
         r.answer("v0.39.0", f);
       },
       ""},
      {"plain http to a host other than loopback",
       [](GitRig&, InstallContext& c) { c.githubApi = "http://api.github.com"; },
       "http://api.github.com/repos/Comfy-Org/ComfyUI/commits/v0.39.0: not https"},
  };
  for (const auto& k : cases) {
    GitRig r;
    InstallState st = r.had;
    auto c = r.gitCtx();
    k.set(r, c);
    Error e = setupComfy(c, st);
    ASSERT_TRUE(e) << k.what;
    // An empty says stands for the 422 case, whose text contains the server's URL and is known
    // only once the rig exists.
    std::string says = k.says.empty() ? "GET " + r.server.url(std::string(commitsPath) + "v0.39.0") +
                                            ": 422 No commit found for SHA: v0.39.0"
                                      : k.says;
    EXPECT_EQ(e.message(), "не удалось узнать коммит ComfyUI v0.39.0 у API GitHub: " + says) << k.what;
    // Without a tree id there is nothing to check an archive against, so it must not even be
    // requested.
    for (auto& t : r.targets()) EXPECT_EQ(t.find("/archive/"), std::string::npos) << k.what << ": " << t;
    r.expectNothingReplaced(st, k.what);
  }
}

TEST(ComfyGitSource, APinnedCommitIsAskedForByItsIdAndMustBeTheOneAnswered) {
  GitRig r;
  std::string pinned(40, '1');
  // The path asks for the pinned id, but the answer names the fixture's commit. Its tree would
  // match, so the mismatch of the commit ids is the sole ground for refusal.
  r.answer(pinned, testutil::served(GitRig::apiAnswer(r.commit, r.tree)));
  InstallState st = r.had;
  auto c = r.gitCtx({{"COMFYUI_COMMIT", pinned}});
  Error e = setupComfy(c, st);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "не удалось узнать коммит ComfyUI " + pinned + " у API GitHub: в ответе коммит " + r.commit +
                             " вместо " + pinned);
  r.expectNothingReplaced(st, "another commit");
  // the right one installs
  r.answer(r.commit, testutil::served(GitRig::apiAnswer(r.commit, r.tree)));
  auto right = r.gitCtx({{"COMFYUI_COMMIT", r.commit}});
  // Uses the same state as the refused run, which left it at v0.38.0.
  ASSERT_FALSE(setupComfy(right, st));
  EXPECT_EQ(testutil::get(r.p.ComfyDir / "main.py"), "print(1)\n");
}

TEST(ComfyInstall, AnEnvironmentMadeAnewWithTheSamePackagesStaysRecordedOnDisk) {
  // the key is forgotten on disk, then set back to the value the map held: still a change to save
  ComfyRig r;
  auto c = r.ctx("nvidia");
  {
    // The scope drops the first state, so what follows can come only from the saved file.
    InstallState first;
    ASSERT_FALSE(setupComfy(c, first));
    ASSERT_FALSE(first.save(r.p));
  }
  std::string deps = loadInstallState(r.p).get("comfyui_deps");
  // Guards the comparisons below, which two empty strings would satisfy.
  ASSERT_NE(deps, "");
  fs::remove_all(r.p.Runtime / "venv-comfyui");
  InstallState st = loadInstallState(r.p);
  ASSERT_FALSE(setupComfy(c, st));
  ASSERT_EQ(st.get("comfyui_deps"), deps);
  // st was loaded with this value and holds it again, but the file lost it when the environment
  // was made anew. If saveChanges compared only the loaded and final values, it would write
  // nothing.
  ASSERT_FALSE(st.saveChanges(r.p));
  EXPECT_EQ(loadInstallState(r.p).get("comfyui_deps"), deps) << "the next start would reinstall PyTorch";
}

// After a repair (the record of the packages erased) the packages are installed again, damaged
// ones too: uv keeps a package already at its pinned version unless told to reinstall it. And
// what the environment holds tells its card's vendor when the record is gone: a ROCm card after
// a repair gets an environment of its own, not the NVIDIA build a pin accepts as well.
TEST(ComfyInstall, ARepairReinstallsThePackagesAndTheEnvironmentTellsItsVendor) {
  struct Case {
    const char* what;
    std::string vendor;
    bool anew;             // the environment is made anew
    std::string torchBuild;  // the dist-info of torch afterwards
  } cases[] = {
      {"the same card", "nvidia", false, "torch-2.14.1+cu130.dist-info"},
      {"an AMD card in place of the NVIDIA one", "amd", true, "torch-2.14.1+rocm7.2.dist-info"},
  };
  for (auto& c : cases) {
    ComfyRig r;
    InstallState st;
    auto first = r.ctx("nvidia");
    ASSERT_FALSE(setupComfy(first, st)) << c.what;
    r.uvCalls();
    fs::path sp = r.p.Runtime / "venv-comfyui/lib/python3/site-packages";
    ASSERT_TRUE(fs::exists(sp / "torch-2.14.1+cu130.dist-info")) << c.what;
    // The dist-info folder stays, so a plain install would find the pinned version present and
    // leave the file missing.
    fs::remove(sp / "torch/__init__.py");  // damaged, still recorded by uv as installed
    st.m.erase("comfyui_deps");            // what the repair erases

    auto again = r.ctx(c.vendor);
    ASSERT_FALSE(setupComfy(again, st)) << c.what;
    auto calls = r.uvCalls();
    // Same card: PyTorch and the requirements. Other card: "uv venv" comes first, which moves the
    // PyTorch call from index 0 to 1.
    ASSERT_EQ(calls.size(), c.anew ? 3u : 2u) << c.what;
    EXPECT_EQ(calls[0].rfind("uv venv ", 0) == 0, c.anew) << c.what << ": " << calls[0];
    // The trailing space tells the plain "--reinstall" from "--reinstall-package". A new
    // environment is empty and needs neither.
    EXPECT_EQ(calls[c.anew ? 1 : 0].find("--reinstall ") != std::string::npos, !c.anew) << c.what << ": " << calls[0];
    // ComfyUI's own list: its packages again by name, never its unpinned PyTorch
    const std::string& reqs = calls.back();
    EXPECT_EQ(reqs.find("--reinstall "), std::string::npos) << c.what << ": " << reqs;
    EXPECT_EQ(reqs.find("--reinstall-package aiohttp") != std::string::npos, !c.anew) << c.what << ": " << reqs;
    // As a prefix this also rules out torchvision. Reinstalling either from the unpinned list
    // could replace the build just chosen from the PyTorch index.
    EXPECT_EQ(reqs.find("--reinstall-package torch"), std::string::npos) << c.what << ": " << reqs;
    EXPECT_TRUE(fs::exists(sp / "torch/__init__.py")) << c.what << ": installed again";
    EXPECT_TRUE(fs::exists(sp / c.torchBuild)) << c.what;
    // In the AMD case the NVIDIA build must be gone, which shows that the old environment was
    // removed and not installed over.
    EXPECT_EQ(fs::exists(sp / "torch-2.14.1+cu130.dist-info"), c.vendor == "nvidia") << c.what;
    EXPECT_EQ(isROCmDeps(st.get("comfyui_deps")), c.vendor == "amd") << c.what;
    EXPECT_EQ(testutil::get(r.p.Logs / "launcher.log").find("PyTorch for another graphics card vendor") !=
                  std::string::npos,
              c.anew)
        << c.what;
    // once recorded, the next start installs nothing
    ASSERT_FALSE(setupComfy(again, st)) << c.what;
    EXPECT_TRUE(r.uvCalls().empty()) << c.what;
  }
}
