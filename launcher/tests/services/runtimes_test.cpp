/*
 * Exercises the installers of uv, the two Python runtimes and Ollama against a local file server,
 * with small archives standing in for the real releases. A fixture publishes archives and digest
 * lists, and hands out install contexts whose callbacks append to vectors that the tests read
 * back. Each test runs a setup step with an InstallState, then checks the returned Error, the
 * files on disk, the requests the server saw and the version recorded. Order matters: a changed
 * archive needs its digest list published again before the setup runs, and the request log is
 * cleared before a run whose downloads are counted.
 */
#include "services/runtimes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/archives.hpp"
#include "support/fakeuv.hpp"
#include "tavro/digest.hpp"
#include "tavro/platform/process.hpp"
#include "tavro/testing/file_server.hpp"

using namespace tavro;
using testutil::put;
using testutil::digestOf;
using testutil::notFound;
using testutil::served;
using testutil::tarball;
using testutil::tarInOrder;
using testutil::tarZst;

namespace {

// A release server with uv and both runtimes, their published digests, and an
// installation reading its versions from it.
struct Releases {
  testutil::TempDir dir;
  tavro::testing::FileServer server;
  // Built from dir, so it must stay declared after it: members are initialised in declaration
  // order. The installation gets its own subfolder, apart from the folder the archive helpers are
  // given.
  Paths p = newPaths(dir / "inst");
  // Passed into each context that ctx() makes, so a test can ask here whether a download is still
  // marked active after a setup returns.
  DownloadTracker progress{systemClock()};
  std::vector<std::string> steps;
  std::string uv, py311, py312;
  EnvMap versions;

  Releases() {
    // The tests call fs::is_empty on this folder, which throws if the folder does not exist.
    fs::create_directories(p.Tmp);
    uv = tarball(dir.path, "uv-x86_64-unknown-linux-gnu", {{"uv", "#!/bin/sh\necho uv\n"}, {"uvx", "#!/bin/sh\n"}});
    server.put("/uv/0.13.0/uv-x86_64-unknown-linux-gnu.tar.gz", served(uv));
    server.put("/uv/0.13.0/uv-x86_64-unknown-linux-gnu.tar.gz.sha256",
               served(digestOf(uv, dir.path) + " *uv-x86_64-unknown-linux-gnu.tar.gz\n"));
    py311 = tarball(dir.path, "python", {{"bin/python3", "#!/bin/sh\nexit 0\n"}, {"lib/a.py", "x = 1\n"}});
    py312 = tarball(dir.path, "python", {{"bin/python3", "#!/bin/sh\nexit 0\n"}, {"lib/b.py", "y = 2\n"}});
    server.put("/py/cpython-3.11.17%2B1-x86_64.tar.gz", served(py311));  // as the client sends it
    server.put("/py/cpython-3.12.15%2B1-x86_64.tar.gz", served(py312));
    // Must follow the building of both Python archives, because the list is made from the digests
    // of py311 and py312 as they are now.
    sums();
    // UV_URL carries a {version} placeholder that UV_VERSION fills, giving /uv/0.13.0/..., while
    // the Python addresses spell their version out. The empty SHA256 values mean no digest is
    // pinned, so the installer has to find it in the published SHA256SUMS.
    versions = {{"UV_VERSION", "0.13.0"},
                {"UV_URL", server.url("/uv/{version}/uv-x86_64-unknown-linux-gnu.tar.gz")},
                {"PYTHON_311", "3.11.17"},
                {"PYTHON_311_URL", server.url("/py/cpython-3.11.17%2B1-x86_64.tar.gz")},
                {"PYTHON_311_SHA256", ""},
                {"PYTHON_312", "3.12.15"},
                {"PYTHON_312_URL", server.url("/py/cpython-3.12.15%2B1-x86_64.tar.gz")},
                {"PYTHON_312_SHA256", ""}};
  }
  // Publishes the list again from the current archives, so a test that swaps py311 or py312 calls
  // this afterwards, or the checksum would fail first. The names hold a plain "+" where the
  // addresses hold "%2B", so a lookup has to decode the address before comparing. The unrelated
  // first line makes picking a digest by position fail.
  void sums() {
    server.put("/py/SHA256SUMS", served(digestOf("other", dir.path) + "  cpython-3.10.1+1-x86_64.tar.gz\n" +
                                  digestOf(py311, dir.path) + "  cpython-3.11.17+1-x86_64.tar.gz\n" +
                                  digestOf(py312, dir.path) + "  cpython-3.12.15+1-x86_64.tar.gz\n"));
  }
  // Builds a context from a copy of versions with the given changes laid over it, so one test can
  // hold several configurations side by side. The callbacks capture this, so a context must not be
  // used after its fixture is gone.
  InstallContext ctx(const EnvMap& change = {}) {
    EnvMap v = versions;
    for (auto& [k, val] : change) v[k] = val;
    InstallContext c{p, std::make_shared<const Config>(std::move(v)), progress};
    c.step = [this](const std::string& s) { steps.push_back(s); };
    c.replacing = [this](const std::vector<std::string>& s) { replaced.push_back(s); };
    return c;
  }
  std::vector<std::vector<std::string>> replaced;  // what each step said it would replace
  // GET requests of the archives whose path ends so (their checksum files not counted)
  size_t gets(const std::string& end) {
    size_t n = 0;
    // The length is compared first because the sizes are unsigned: for a target shorter than end,
    // the subtraction would wrap round to a huge position and compare would throw. Matching the
    // end also tells "x.tar.gz" from "x.tar.gz.sha256".
    for (auto& r : server.seen())
      if (r.method == "GET" && r.target.size() >= end.size() &&
          r.target.compare(r.target.size() - end.size(), end.size(), end) == 0)
        ++n;
    return n;
  }
  fs::path python(const std::string& minor) { return p.PythonDir / minor / "bin/python3"; }
};

}  // namespace

TEST(Runtimes, UvAndBothPythonsFromTheReleasesCheckedByTheirPublishedDigests) {
  Releases r;
  InstallState st;
  auto c = r.ctx();
  // An Error converts to true when it holds a failure, so ASSERT_FALSE on a setup means that it
  // succeeded.
  ASSERT_FALSE(setupUv(c, st));
  EXPECT_EQ(testutil::get(r.p.Uv), "#!/bin/sh\necho uv\n");
  EXPECT_TRUE(fs::status(r.p.Uv).permissions() != fs::perms::none);
  EXPECT_NE(fs::status(r.p.Uv).permissions() & fs::perms::owner_exec, fs::perms::none) << "kept executable";
  EXPECT_TRUE(fs::exists(r.python("3.11")));
  EXPECT_TRUE(fs::exists(r.p.PythonDir / "3.12/lib/b.py"));
  EXPECT_EQ(st.get("uv"), "0.13.0");
  // One record covers both runtimes, as version and pinned digest for each in turn: "3.11.17", an
  // empty pin, "3.12.15", an empty pin. A change to any of the four parts makes the record differ,
  // which is why both runtimes are reinstalled together below.
  EXPECT_EQ(st.get("python"), "3.11.17||3.12.15|");
  EXPECT_TRUE(fs::is_empty(r.p.Tmp)) << "archives are deleted after unpacking";
  EXPECT_FALSE(r.progress.dlInfo().Active);
  EXPECT_TRUE(venvHealthy(r.python("3.12")));
  EXPECT_EQ(pythonForVenv(r.p, "3.11").value, r.python("3.11"));
  using Names = std::vector<std::vector<std::string>>;
  // Two announcements, one for each Python. A third entry would mean that installing uv had also
  // asked for services to stop.
  EXPECT_EQ(r.replaced, (Names{{"comfyui", "openwebui"}, {"comfyui", "openwebui"}}))
      << "the environments on a runtime stop before it is replaced; uv itself runs no service";
  r.replaced.clear();

  // current: nothing is fetched again
  r.server.clearSeen();
  ASSERT_FALSE(setupUv(c, st));
  EXPECT_TRUE(r.server.seen().empty());
  EXPECT_TRUE(r.replaced.empty());
  // a new address with the same version and digest changes nothing; a new digest reinstalls both
  auto moved = r.ctx({{"PYTHON_312_URL", r.server.url("/py/cpython-3.12.15%2B1-x86_64.tar.gz?mirror")}});
  // The "?mirror" address is not one the server was given, and the empty request log shows that it
  // was not even tried: the address is no part of the record.
  ASSERT_FALSE(setupUv(moved, st));
  EXPECT_TRUE(r.server.seen().empty());
  // The pin is the digest the archive already has, so the content is the same, yet the record's
  // last part goes from empty to this digest and no longer matches.
  auto pinned = r.ctx({{"PYTHON_312_SHA256", digestOf(r.py312, r.dir.path)}});
  ASSERT_FALSE(setupUv(pinned, st));
  // The log was last cleared before two runs that fetched nothing, so these single requests belong
  // to the pinned run. The count of 0 for uv shows that its own record still held.
  EXPECT_EQ(r.gets("cpython-3.11.17%2B1-x86_64.tar.gz"), 1u);
  EXPECT_EQ(r.gets("cpython-3.12.15%2B1-x86_64.tar.gz"), 1u);
  EXPECT_EQ(r.gets("uv-x86_64-unknown-linux-gnu.tar.gz"), 0u);
  // a removed interpreter reinstalls both at the next run
  fs::remove(r.python("3.11"));
  r.server.clearSeen();
  // The same pinned configuration as the last run, so the record matches and only the missing file
  // can cause the reinstall.
  ASSERT_FALSE(setupUv(pinned, st));
  EXPECT_EQ(r.gets("cpython-3.11.17%2B1-x86_64.tar.gz"), 1u);
  EXPECT_EQ(r.gets("cpython-3.12.15%2B1-x86_64.tar.gz"), 1u);
}

// A published list is the release host's text: a line of a digest and blanks or "*" with no
// name after it is skipped, whatever its form, and the names on the other lines still count.
TEST(Runtimes, ADigestLineWithoutANameIsSkipped) {
  Releases r;
  std::string d = digestOf("other", r.dir.path), list;
  // Each line starts with a well-formed digest, so only the empty name can disqualify it. The
  // tails mix spaces, tabs and repeated asterisks, so that trimming them leaves nothing in each
  // form.
  for (const char* tail : {" *", "  ", "\t*", " * \t*", "*", " **  "}) list += d + tail + "\n";
  // The two good lines use the two separators of checksum lists, two blanks for 3.11 and a blank
  // with "*" for 3.12, and both names must be found after the nameless lines.
  r.server.put("/py/SHA256SUMS", served(list + digestOf(r.py311, r.dir.path) + "  cpython-3.11.17+1-x86_64.tar.gz\n" +
                                        digestOf(r.py312, r.dir.path) + " *cpython-3.12.15+1-x86_64.tar.gz\n"));
  InstallState st;
  auto c = r.ctx();
  ASSERT_FALSE(setupUv(c, st));
  EXPECT_TRUE(fs::exists(r.python("3.12")));

  // a companion file holding only a digest and "*" names no file: no digest, no fault
  Releases bare;
  // The digest itself is the right one for the archive. It is still not accepted, because no name
  // ties it to the file.
  bare.server.put("/uv/0.13.0/uv-x86_64-unknown-linux-gnu.tar.gz.sha256", served(digestOf(bare.uv, bare.dir.path) + " *\n"));
  InstallState none;
  auto bc = bare.ctx();
  Error e = setupUv(bc, none);
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("no digest for uv-x86_64-unknown-linux-gnu.tar.gz"), std::string::npos) << e.message();
}

TEST(Runtimes, DigestsAndArchivesThatDoNotHold) {
  struct Case {
    std::string what;
    std::function<void(Releases&)> setup;
    EnvMap change;
    std::string error;  // the start of the error text
  };
  // Each case spoils what 3.11 needs and names the text the error must start with. The 3.11 step
  // comes first, so its error is the one returned, and nothing is recorded for the pair.
  std::vector<Case> cases{
      {"a wrong pinned digest", nullptr, {{"PYTHON_311_SHA256", std::string(64, 'a')}},
       "контрольная сумма не совпала (файл повреждён при скачивании)"},
      {"no published digest", [](Releases& r) { r.server.put("/py/SHA256SUMS", notFound()); },
       {}, "контрольная сумма PYTHON_311 не задана в versions.env и не получена: "},
      {"no address", nullptr, {{"PYTHON_311_URL", ""}}, "PYTHON_311 is not set in versions.env"},
      {"no interpreter inside",
       [](Releases& r) {
         // The digest list is rebuilt after the swap, so this archive passes its checksum and the
         // failure comes from its contents.
         r.py311 = tarball(r.dir.path, "python", {{"lib/only.py", "z = 3\n"}});
         r.server.put("/py/cpython-3.11.17%2B1-x86_64.tar.gz", served(r.py311));
         r.sums();
       },
       {}, "в архиве Python нет bin/python3"},
  };
  for (auto& c : cases) {
    Releases r;
    // Runs before the installation so that the server already holds the spoiled files. An empty
    // std::function throws when called, hence the test for the cases that only change the
    // configuration.
    if (c.setup) c.setup(r);
    auto ctx = r.ctx(c.change);
    InstallState st;
    Error e = installPythons(ctx, st);
    ASSERT_TRUE(e) << c.what;
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // message, such as the reason a download failed, is left open.
    EXPECT_EQ(e.message().rfind(c.error, 0), 0u) << c.what << ": " << e.message();
    EXPECT_FALSE(fs::exists(r.p.PythonDir / "3.11")) << c.what;
    EXPECT_FALSE(fs::exists(r.p.Tmp / "cpython-3.11.tar.gz")) << c.what << ": a bad archive is not kept";
    EXPECT_EQ(st.get("python"), "") << c.what;
  }
  // an upper-case pin matches the lower-case digest
  Releases r;
  std::string upper = digestOf(r.py311, r.dir.path);
  // The cast matters because std::toupper is undefined for negative values, which a plain char may
  // hold.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto ctx = r.ctx({{"PYTHON_311_SHA256", upper}});
  EXPECT_FALSE(installPython(ctx, "3.11", ctx.cfg->Get("PYTHON_311_URL"), upper));
}

TEST(Runtimes, UvWithoutItsDigestIsRefused) {
  Releases r;
  r.server.put("/uv/0.13.0/uv-x86_64-unknown-linux-gnu.tar.gz.sha256", notFound());
  InstallState st;
  auto c = r.ctx();
  Error e = setupUv(c, st);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("контрольная сумма uv не получена из ", 0), 0u) << e.message();
  // Shows the order of the requests: the digest is asked for first, and without it the archive is
  // not requested at all.
  EXPECT_EQ(r.gets("uv-x86_64-unknown-linux-gnu.tar.gz"), 0u) << "nothing unchecked is fetched";
  EXPECT_FALSE(fs::exists(r.p.Uv));
}

TEST(Runtimes, InterpretersThatDoNotStart) {
  testutil::TempDir d;
  Paths p = newPaths(d.path);
  testutil::putRuntime(p, "3.12");
  testutil::ScopedEnv env;
  env.set("FAKE_PY_LOG", (d / "py.calls").string());
  EXPECT_TRUE(venvHealthy(p.PythonDir / "3.12/bin/python3"));
  // Comparing the whole log also shows that one health check starts the interpreter exactly once.
  EXPECT_EQ(testutil::get(d / "py.calls"), "python -c import sys\n") << "a start that imports nothing";
  env.set("FAKE_PY_FAIL", "1");
  EXPECT_FALSE(venvHealthy(p.PythonDir / "3.12/bin/python3"));
  EXPECT_FALSE(venvHealthy(d / "missing/python"));
  // This file starts but exits with 1, so an interpreter must also end with success to count as
  // healthy. It is made executable so that the exit code decides, not a missing permission.
  put(d / "bad/python", "#!/bin/sh\nexit 1\n");
  ::chmod((d / "bad/python").c_str(), 0755);
  EXPECT_FALSE(venvHealthy(d / "bad/python"));
  // Present and executable, but with no "#!" line or program format: the file's existence and mode
  // are not enough to pass.
  put(d / "broken/python", "not a program");
  ::chmod((d / "broken/python").c_str(), 0755);
  EXPECT_FALSE(venvHealthy(d / "broken/python"));
  fs::remove_all(p.PythonDir);
  EXPECT_EQ(pythonForVenv(p, "3.12").err.message(),
            "нет Python 3.12 (" + (d / "runtime/python/3.12/bin/python3").string() + ")");
}

namespace {

// Ollama's release with both Linux builds and its list of digests.
struct OllamaRelease : Releases {
  std::string base, rocm;
  OllamaRelease() {
    // The plain build holds the program and its base library, while the ROCm archive adds only
    // files under rocm_v7. An AMD installation therefore needs both unpacked into the same folder.
    base = tarZst(dir.path, {{"bin/ollama", "#!/bin/sh\n"}, {"lib/ollama/libggml-base.so", "base"}});
    rocm = tarZst(dir.path, {{"lib/ollama/rocm_v7/libggml-hip.so", "rocm"}});
    server.put("/ol/v0.40.2/ollama-linux-amd64.tar.zst", served(base));
    server.put("/ol/v0.40.2/ollama-linux-amd64-rocm.tar.zst", served(rocm));
    // The names in this list start with "./", which the lookup has to disregard to match the file
    // name from the address.
    server.put("/ol/v0.40.2/sha256sum.txt", served(digestOf(base, dir.path) + "  ./ollama-linux-amd64.tar.zst\n" +
                                                   digestOf(rocm, dir.path) + "  ./ollama-linux-amd64-rocm.tar.zst\n"));
    // The base constructor has already filled versions, and ctx() copies it at each call, so these
    // entries reach every context made from this fixture.
    versions["OLLAMA_VERSION"] = "v0.40.2";
    versions["OLLAMA_URL"] = server.url("/ol/{version}/ollama-linux-amd64.tar.zst");
    versions["OLLAMA_ROCM_URL"] = server.url("/ol/{version}/ollama-linux-amd64-rocm.tar.zst");
  }
};

}  // namespace

TEST(OllamaInstall, PlainBuildThenTheRocmBuildOverItOnAmdCards) {
  OllamaRelease r;
  InstallState st;
  auto c = r.ctx();
  c.vendor = "nvidia";
  ASSERT_FALSE(setupOllama(c, st));
  EXPECT_EQ(st.get("ollama"), "v0.40.2");
  EXPECT_TRUE(fs::exists(r.p.OllamaExe));
  EXPECT_EQ(testutil::get(r.p.OllamaDir / "lib/ollama/libggml-base.so"), "base");
  EXPECT_FALSE(fs::exists(r.p.OllamaDir / "lib/ollama/rocm_v7"));
  ASSERT_FALSE(r.steps.empty());
  EXPECT_EQ(r.steps.back(), "Ollama 100%");
  EXPECT_EQ(r.replaced, (std::vector<std::vector<std::string>>{{"ollama"}}));
  EXPECT_FALSE(r.progress.dlInfo().Active);
  EXPECT_TRUE(fs::is_empty(r.p.Tmp));
  // current: nothing fetched
  r.server.clearSeen();
  ASSERT_FALSE(setupOllama(c, st));
  EXPECT_TRUE(r.server.seen().empty());
  // an AMD card: both builds, the state marks it
  c.vendor = "amd";
  // The version is unchanged, but the wanted record is now "v0.40.2+rocm" and the stored one is
  // "v0.40.2", so the same release is installed again with its second archive.
  ASSERT_FALSE(setupOllama(c, st));
  EXPECT_EQ(st.get("ollama"), "v0.40.2+rocm");
  EXPECT_TRUE(fs::exists(r.p.OllamaExe));
  EXPECT_EQ(testutil::get(r.p.OllamaDir / "lib/ollama/rocm_v7/libggml-hip.so"), "rocm");
  // a new release whose archive cannot be had leaves the build that is there
  auto next = r.ctx({{"OLLAMA_VERSION", "v0.41.0"}});
  next.vendor = "amd";
  r.replaced.clear();
  EXPECT_TRUE(setupOllama(next, st));
  EXPECT_TRUE(r.replaced.empty()) << "Ollama keeps running while nothing is replaced";
  EXPECT_TRUE(fs::exists(r.p.OllamaExe)) << "the old build stays until the new one is checked";
  EXPECT_EQ(st.get("ollama"), "v0.40.2+rocm");
  // back on NVIDIA the ROCm build goes: runtime/ollama is replaced whole
  c.vendor = "nvidia";
  ASSERT_FALSE(setupOllama(c, st));
  EXPECT_EQ(st.get("ollama"), "v0.40.2");
  EXPECT_FALSE(fs::exists(r.p.OllamaDir / "lib/ollama/rocm_v7"));
}

TEST(OllamaInstall, AWrongDigestInstallsNothing) {
  OllamaRelease r;
  InstallState st;
  // The published list still holds the right digest, so the failure shows that a pin in the
  // configuration takes precedence over the list.
  auto c = r.ctx({{"OLLAMA_SHA256", std::string(64, 'b')}});
  Error e = setupOllama(c, st);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "контрольная сумма не совпала (файл повреждён при скачивании)");
  EXPECT_FALSE(fs::exists(r.p.OllamaExe));
  EXPECT_TRUE(fs::is_empty(r.p.Tmp));
  EXPECT_EQ(st.get("ollama"), "");
  r.server.put("/ol/v0.40.2/sha256sum.txt", notFound());
  auto unpinned = r.ctx();
  e = setupOllama(unpinned, st);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("контрольная сумма Ollama v0.40.2 не задана в versions.env и не получена: ", 0), 0u)
      << e.message();
}

// A reinstall (the program was deleted while the state still records it) that fails or is cut
// while it unpacks leaves the component unrecorded on disk: the next start installs it again,
// whatever files it finds. A failed step saves nothing, so the state file after the failure is
// what a kill in the middle of the unpacking leaves too.
TEST(Reinstall, ACutOrFailedUnpackingLeavesTheComponentUnrecorded) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  // Publishes an archive together with its own digest, so that even a spoiled one passes the
  // checksum and reaches the unpacking.
  auto uv = [](OllamaRelease& r, const std::string& body) {
    r.server.put("/uv/0.13.0/uv-x86_64-unknown-linux-gnu.tar.gz", served(body));
    r.server.put("/uv/0.13.0/uv-x86_64-unknown-linux-gnu.tar.gz.sha256",
                 served(digestOf(body, r.dir.path) + " *uv-x86_64-unknown-linux-gnu.tar.gz\n"));
  };
  // Stores the body in the fixture's field for that minor version before sums() runs, since the
  // list is computed from those fields.
  auto python = [](OllamaRelease& r, const std::string& minor, const std::string& body) {
    (minor == "3.11" ? r.py311 : r.py312) = body;
    r.server.put("/py/cpython-" + std::string(minor == "3.11" ? "3.11.17" : "3.12.15") + "%2B1-x86_64.tar.gz",
                 served(body));
    r.sums();
  };
  // An empty rocm stands for a missing archive: it is answered with not found, while the list
  // still names it. The digest is thus available and the download itself is what fails.
  auto ollama = [](OllamaRelease& r, const std::string& base, const std::string& rocm) {
    r.server.put("/ol/v0.40.2/ollama-linux-amd64.tar.zst", served(base));
    r.server.put("/ol/v0.40.2/ollama-linux-amd64-rocm.tar.zst", rocm.empty() ? notFound() : served(rocm));
    r.server.put("/ol/v0.40.2/sha256sum.txt", served(digestOf(base, r.dir.path) + "  ./ollama-linux-amd64.tar.zst\n" +
                                                     digestOf(rocm, r.dir.path) + "  ./ollama-linux-amd64-rocm.tar.zst\n"));
  };
  struct Case {
    std::string what, key, vendor;
    std::function<void(OllamaRelease&)> cut;   // the archive that fails once its program is written
    std::function<void(OllamaRelease&)> mend;  // the good archives again
    bool ollamaStep;                           // else the step "uv и Python"
    std::string program;                       // below the installation
  };
  std::vector<Case> cases{
      {"uv", "uv", "nvidia",
       [&](OllamaRelease& r) { uv(r, tarInOrder(r.dir.path, Entries{{"uv-x/uv", "cut"}, {"uv-x/../../escape", ""}})); },
       [&](OllamaRelease& r) { uv(r, r.uv); }, false, "runtime/bin/uv"},
      {"Python 3.11", "python", "nvidia",
       [&](OllamaRelease& r) {
         python(r, "3.11", tarInOrder(r.dir.path, Entries{{"python/bin/python3", "cut"}, {"python/../../lib", ""}}));
       },
       [&](OllamaRelease& r) {
         python(r, "3.11", tarball(r.dir.path, "python", {{"bin/python3", "#!/bin/sh\nexit 0\n"}}));
       },
       false, "runtime/python/3.11/bin/python3"},
      {"Python 3.12", "python", "nvidia",
       [&](OllamaRelease& r) {
         python(r, "3.12", tarInOrder(r.dir.path, Entries{{"python/bin/python3", "cut"}, {"python/../../lib", ""}}));
       },
       [&](OllamaRelease& r) {
         python(r, "3.12", tarball(r.dir.path, "python", {{"bin/python3", "#!/bin/sh\nexit 0\n"}}));
       },
       false, "runtime/python/3.12/bin/python3"},
      {"Ollama", "ollama", "nvidia",
       [&](OllamaRelease& r) { ollama(r, tarInOrder(r.dir.path, Entries{{"bin/ollama", "cut"}, {"../lib", ""}}), r.rocm); },
       [&](OllamaRelease& r) { ollama(r, r.base, r.rocm); }, true, "runtime/ollama/bin/ollama"},
      {"Ollama ROCm not downloaded", "ollama", "amd", [&](OllamaRelease& r) { ollama(r, r.base, ""); },
       [&](OllamaRelease& r) { ollama(r, r.base, r.rocm); }, true, "runtime/ollama/bin/ollama"},
      {"Ollama ROCm unpacking", "ollama", "amd",
       [&](OllamaRelease& r) {
         // Here the plain build is good and the failure comes in the second archive, so a
         // complete, runnable program may be on disk while the installation as a whole is not
         // finished.
         ollama(r, r.base, tarInOrder(r.dir.path, Entries{{"lib/ollama/rocm_v7/libggml-hip.so", "cut"}, {"../x", ""}}));
       },
       [&](OllamaRelease& r) { ollama(r, r.base, r.rocm); }, true, "runtime/ollama/bin/ollama"},
  };
  for (auto& c : cases) {
    OllamaRelease r;
    // Made before the archives are spoiled and used for all three runs. Versions and addresses
    // stay the same, so the record alone would call the component current.
    auto ctx = r.ctx();
    ctx.vendor = c.vendor;
    // installed once; then the program is deleted while the state still records it
    InstallState st;
    ASSERT_FALSE(c.ollamaStep ? setupOllama(ctx, st) : setupUv(ctx, st)) << c.what;
    // Puts the record on disk, since the later runs load their state from there as a new start
    // would.
    ASSERT_FALSE(st.save(r.p)) << c.what;
    std::string recorded = st.get(c.key);
    ASSERT_FALSE(recorded.empty()) << c.what;
    fs::remove(r.p.Root / c.program);
    c.cut(r);

    // This state is never saved by the test. For the record to be gone from disk below, the setup
    // itself has to clear and save it before it starts unpacking.
    InstallState cutSt = loadInstallState(r.p);
    EXPECT_TRUE(c.ollamaStep ? setupOllama(ctx, cutSt) : setupUv(ctx, cutSt)) << c.what;
    InstallState onDisk = loadInstallState(r.p);
    EXPECT_EQ(onDisk.get(c.key), "") << c.what << ": a cut reinstall is not installed";
    EXPECT_EQ(onDisk.get(c.ollamaStep ? "uv" : "ollama"), st.get(c.ollamaStep ? "uv" : "ollama"))
        << c.what << ": the other components stay recorded";

    // the next start installs it again from the state it finds
    c.mend(r);
    r.server.clearSeen();
    InstallState next = loadInstallState(r.p);
    ASSERT_FALSE(c.ollamaStep ? setupOllama(ctx, next) : setupUv(ctx, next)) << c.what;
    EXPECT_EQ(next.get(c.key), recorded) << c.what;
    // The failed run may have left a file with the text "cut" at this path, and its presence must
    // not pass for an installed program.
    EXPECT_NE(testutil::get(r.p.Root / c.program), "cut") << c.what;
    // In the AMD cases the program is never the spoiled file, so the check above cannot notice a
    // leftover. The ROCm library can hold "cut", so its content is compared as well.
    if (c.vendor == "amd") {
      EXPECT_EQ(testutil::get(r.p.OllamaDir / "lib/ollama/rocm_v7/libggml-hip.so"), "rocm") << c.what;
    }
  }
}
