/*
 * Drives the launcher's installation from an empty root, from one already laid out and step by
 * step, with a local file server in place of the release hosts. FirstInstall builds small
 * archives, serves them and points config/versions.env at them before startAll or setup runs. The
 * tests then read the outcome from the app's snapshot, the steps the GUI saw, the saved install
 * state and the launcher log. The setupSteps tests need no archives: they pass their own lambdas,
 * to pin which entries reach the disk when a step fails, throws or runs beside another writer.
 */
#include "start/install_sequence.hpp"

#include <gtest/gtest.h>

#include "core/install_state.hpp"
#include "services/runtimes.hpp"
#include "support/archives.hpp"
#include "support/studio.hpp"

using namespace tavro;
using namespace fakes;
using testutil::digestOf;
using testutil::served;

namespace {

// Entries of other phases are dropped, so the state that ends a start is not taken for a step.
// Order and repeats are kept.
std::vector<std::string> steps(Studio& st) {
  std::vector<std::string> out;
  for (auto& s : st.gui->seen())
    if (s.phase == phaseBusy) out.push_back(s.step);
  return out;
}

// Whether want appears in seen in its order (other entries between them allowed).
bool inOrder(const std::vector<std::string>& seen, const std::vector<std::string>& want) {
  // i is the next wanted entry. Taking the earliest match never spoils a later one, so one pass is
  // enough: for want {a, c} and seen {a, b, c}, i goes 1, 1, 2 and equals want.size(). An empty
  // want is found in any list.
  size_t i = 0;
  for (auto& s : seen)
    if (i < want.size() && s == want[i]) ++i;
  return i == want.size();
}

// A release server with every component as a tiny archive whose programs are the
// fakes, and the root's versions.env pointed at it: a first installation from nothing.
struct FirstInstall {
  // Built with false, the studio has no installation yet; the first test asserts that before it
  // starts.
  Studio st{false};
  tavro::testing::FileServer server;
  fs::path work = st.dir.path / "releases";

  FirstInstall() {
    fs::path src = TAVRO_SOURCE_DIR;
    std::string uv = testutil::tarball(work, "uv-x86_64-unknown-linux-gnu",
                                       {{"uv", testutil::get(src / "tests/fakes/bin/uv")}, {"uvx", "#!/bin/sh\n"}});
    server.put("/uv/uv-x86_64-unknown-linux-gnu.tar.gz", served(uv));
    // The digest is served beside the archive as a sha256sum line: the digest, two spaces, the
    // file name.
    server.put("/uv/uv-x86_64-unknown-linux-gnu.tar.gz.sha256",
               served(digestOf(uv, work) + "  uv-x86_64-unknown-linux-gnu.tar.gz\n"));
    std::string sums;
    for (const char* v : {"3.11.17", "3.12.15"}) {
      std::string py = testutil::tarball(work, "python", {{"bin/python3", "#!/bin/sh\nexit 0\n"}});
      // The plus sign is percent-encoded in the address but plain in the sums line, so the digest
      // is found only by the decoded name: cpython-3.11.17%2B1-linux.tar.gz here is
      // cpython-3.11.17+1-linux.tar.gz there.
      server.put(std::string("/py/cpython-") + v + "%2B1-linux.tar.gz", served(py));
      sums += digestOf(py, work) + "  cpython-" + v + "+1-linux.tar.gz\n";
    }
    server.put("/py/SHA256SUMS", served(sums));
    // The packed main.py only calls the fake's main, so starting the unpacked ComfyUI starts the
    // fake.
    std::string comfy = testutil::zipOf(work, "ComfyUI-0.39.0",
                                        {{"main.py", "from fakes.child import main\nmain('comfyui')\n"},
                                         {"requirements.txt", "spandrel\n"}});  // no package the fake imports
    server.put("/comfy/v0.39.0.zip", served(comfy));
    // Ollama's program runs the fake with the tests' interpreter
    std::string ollama = testutil::tarZst(
        work, {{"bin/ollama", "#!/bin/sh\nPYTHONPATH='" + (src / "tests").string() + "' exec '" +
                                  (src / ".venv/bin/python").string() + "' -m fakes.child ollama \"$@\"\n"}});
    server.put("/ollama/ollama-linux-amd64.tar.zst", served(ollama));
    // The name has a leading ./ in this list, unlike in the other two, so the lookup has to accept
    // both forms.
    server.put("/ollama/sha256sum.txt", served(digestOf(ollama, work) + "  ./ollama-linux-amd64.tar.zst\n"));
    server.put("/zoo/yunet.onnx", served("face\n"));
    // The ComfyUI address is a template: {version} is filled from COMFYUI_REF, so v0.39.0 leads to
    // /comfy/v0.39.0.zip, the path served above. An Error is true when set, so EXPECT_FALSE means
    // the write succeeded; the ASSERT_ macros return and cannot be used in a constructor.
    EXPECT_FALSE(writeSettings(st.root / "config/versions.env",
                               {{"UV_URL", server.url("/uv/uv-x86_64-unknown-linux-gnu.tar.gz")},
                                {"UV_SHA256", ""},
                                {"PYTHON_311_URL", server.url("/py/cpython-3.11.17%2B1-linux.tar.gz")},
                                {"PYTHON_311_SHA256", ""},
                                {"PYTHON_312_URL", server.url("/py/cpython-3.12.15%2B1-linux.tar.gz")},
                                {"PYTHON_312_SHA256", ""},
                                {"COMFYUI_REF", "v0.39.0"},
                                {"COMFYUI_URL", server.url("/comfy/{version}.zip")},
                                {"COMFYUI_SHA256", digestOf(comfy, work)},
                                {"OLLAMA_URL", server.url("/ollama/ollama-linux-amd64.tar.zst")},
                                {"OLLAMA_SHA256", ""},
                                {"FACE_MODEL_URL", server.url("/zoo/yunet.onnx")},
                                {"FACE_MODEL_SHA256", digestOf("face\n", work)}}));
  }
  // Adds each comparison as 0 or 1, so only GET requests count. The tests use it to show that a
  // start fetched nothing.
  size_t gets() {
    size_t n = 0;
    for (auto& r : server.seen()) n += r.method == "GET";
    return n;
  }
};

}  // namespace

TEST(FirstInstall, EveryComponentFromTheReleasesThenTheServicesUpToProvisioning) {
  FirstInstall f;
  Studio& st = f.st;
  ASSERT_FALSE(st.launcher->install->installed());
  startAll(*st.launcher);
  auto snap = st.app->snapshot();
  ASSERT_EQ(snap.phase, phaseRunning) << snap.errMsg;
  EXPECT_TRUE(inOrder(steps(st), {"первая установка — это надолго (~40 ГБ)", "проверка видеокарты", "uv и Python",
                                  "ComfyUI", "PyTorch (~3 ГБ)", "зависимости ComfyUI", "Ollama", "Ollama 100%",
                                  "проверка портов", "запуск ollama", "Open WebUI", "модели ComfyUI", "запуск comfyui",
                                  "запуск openwebui", "настройка Open WebUI"}))
      << ::testing::PrintToString(steps(st));
  EXPECT_TRUE(st.launcher->install->installed());
  Config cfg = *st.app->config();
  InstallState s = loadInstallState(st.app->p);
  EXPECT_EQ(s.get("uv"), cfg.Get("UV_VERSION"));
  // One value holds both Python versions, so a change of either makes the entry differ from the
  // pinned one. The comfyui_deps entry joins its three parts for the same reason.
  EXPECT_EQ(s.get("python"), cfg.Get("PYTHON_311") + "||" + cfg.Get("PYTHON_312") + "|");
  EXPECT_EQ(s.get("comfyui"), "v0.39.0");
  EXPECT_EQ(s.get("comfyui_deps"), "v0.39.0|" + cfg.Get("TORCH_PACKAGES") + "|" + cfg.Get("TORCH_INDEX"));
  EXPECT_EQ(s.get("ollama"), cfg.Get("OLLAMA_VERSION"));
  EXPECT_EQ(s.get("openwebui"), cfg.Get("OPENWEBUI_VERSION") + "|" + webuiExtraPackages);
  EXPECT_EQ(testutil::get(faceModelPath(st.app->p)), "face\n");
  auto svcs = st.app->services();
  for (auto& svc : *svcs) {
    EXPECT_TRUE(svc->Running()) << svc->Name;
    EXPECT_TRUE(svc->Answers()) << svc->Name;
  }
  std::string log = st.launcherLog();
  EXPECT_NE(log.find("GPU: NVIDIA GeForce RTX 4090 (nvidia), 24564 MB, driver 581.29\n"), std::string::npos) << log;
  EXPECT_NE(log.find("tuning: "), std::string::npos);
  EXPECT_EQ(st.launcher->card.snapshot().name, "NVIDIA GeForce RTX 4090");
  std::string setupLog = testutil::get(st.app->p.Logs / "setup.log");
  EXPECT_NE(setupLog.find("\n$ " + st.app->p.Uv.string() + " venv --python "), std::string::npos) << setupLog;
  EXPECT_TRUE(fs::is_empty(st.app->p.Tmp)) << "the archives are gone";
  EXPECT_FALSE(st.launcher->downloads.dlInfo().Active);

  // the next start finds everything current: nothing is fetched or installed
  stopAll(*st.launcher);
  // Read after the stop, and with the uv-calls record removed, so that whatever the count or the
  // file gains from here on comes from the second start.
  size_t before = f.gets();
  fs::remove(st.dir.path / "uv-calls");
  startAll(*st.launcher);
  EXPECT_EQ(st.app->snapshot().phase, phaseRunning) << st.app->snapshot().errMsg;
  EXPECT_EQ(f.gets(), before);
  EXPECT_FALSE(fs::exists(st.dir.path / "uv-calls"));
}

TEST(Setup, TheCardTheDriverAndTheDiskAreCheckedBeforeAnyDownload) {
  struct Case {
    std::string shape;
    double freeGiB;
    std::string error;
  };
  // The first two cases have 100 GiB free, so only the card can stop them. In the third, 9.6 GiB
  // is shown rounded as 10 but compared unrounded, so it is still refused against the minimum of
  // 10.
  for (const Case& c : {Case{"", 100, "не найдена видеокарта NVIDIA или AMD Radeon с драйвером"},
                        Case{"old-driver", 100, "драйвер NVIDIA 576.88 слишком старый"},
                        Case{"rtx4090", 9.6, "на диске осталось 10 ГБ, нужно минимум 10 (с моделями — около 45)"},
                        Case{"rtx4090", 0, "на диске осталось 0 ГБ, нужно минимум 10 (с моделями — около 45)"}}) {
    SCOPED_TRACE(c.shape + " " + std::to_string(c.freeGiB));
    FirstInstall f;
    hwtest::FakeTools tools(c.shape);
    // The free space has to be asked for at the installation's root, since another path may lie on
    // another disk. The lambda holds f and c by reference; both outlive the start below.
    f.st.disk.free = [&](const fs::path& at) {
      EXPECT_EQ(at, f.st.root);
      return c.freeGiB;
    };
    startAll(*f.st.launcher);
    auto snap = f.st.app->snapshot();
    EXPECT_EQ(snap.phase, phaseError);
    // rfind from position 0 can match only at the very start, so this is a prefix test: the
    // message may go on after the expected text.
    EXPECT_EQ(snap.errMsg.rfind(c.error, 0), 0u) << snap.errMsg;
    EXPECT_EQ(f.st.installation().heldError(), snap.errMsg) << "model downloads are held back with it";
    EXPECT_EQ(f.gets(), 0u);
    EXPECT_FALSE(fs::exists(f.st.app->p.InstallState)) << "nothing is saved";
    // The list may be empty when setup fails this early, so that is tested before the first
    // service, Ollama, is looked at.
    EXPECT_TRUE(f.st.app->services()->empty() || !(*f.st.app->services())[0]->Running());
  }
}

TEST(Setup, EnoughOrUnknownFreeSpaceGoesOnAndAGoodStartLiftsTheHold) {
  // A negative number means the free space is unknown, and setup goes on. Exactly 10 passes, so
  // the minimum is inclusive.
  for (double free : {-1.0, 10.0, 500.0}) {
    SCOPED_TRACE(free);
    Studio st;
    // The hold is planted first, so that an empty heldError() afterwards shows that setup lifted
    // it.
    st.installation().blockDownloads(Error::make("earlier failure"));
    st.disk.free = [free](const fs::path&) { return free; };
    ASSERT_FALSE(st.launcher->install->setup());
    EXPECT_EQ(st.installation().heldError(), "");
  }
}

// The value " Auto " is taken as automatic despite its capital letter and the blanks around it.
TEST(Setup, TheVerdictAndTheAutomaticModelAreOnlyLogged) {
  // little memory and an automatic model: both told, the start goes on, nothing saved
  Studio st(true, {{"LOCAL_MODEL", " Auto "}});
  st.machine.setRAM(4096, 1024);
  // The settings file is compared as a whole, so writing the chosen model back into it would show.
  std::string before = testutil::get(st.root / "config/settings.env");
  ASSERT_FALSE(st.launcher->install->setup());
  std::string log = st.launcherLog();
  EXPECT_NE(log.find("hardware: "), std::string::npos) << log;
  EXPECT_NE(log.find("local LLM (auto): "), std::string::npos) << log;
  EXPECT_EQ(testutil::get(st.root / "config/settings.env"), before);
  // a model the user chose: no automatic choice told
  Studio chosen;
  ASSERT_FALSE(chosen.launcher->install->setup());
  EXPECT_EQ(chosen.launcherLog().find("local LLM (auto): "), std::string::npos);
  // This studio keeps its default memory, and the hardware line stays out too: it is not logged at
  // every setup.
  EXPECT_EQ(chosen.launcherLog().find("hardware: "), std::string::npos);
}

// installed() is a coarse check. Ollama's entry may carry one "+rocm" after the pinned version,
// but not two. Open WebUI's entry counts by the version before the bar, yet the bar must be there:
// with version 1.0, "1.0|x" passes and "1.0" does not.
TEST(Setup, InstalledMeansTheThreeProgramsAndThePinnedVersions) {
  struct Case {
    const char* what;
    std::function<void(Studio&, InstallState&)> change;
    bool installed;
  };
  for (const Case& c : std::vector<Case>{
           {"as laid", [](Studio&, InstallState&) {}, true},
           {"an AMD build of the pinned Ollama", [](Studio&, InstallState& s) { s.m["ollama"] += "+rocm"; }, true},
           {"other extra packages", [](Studio&, InstallState& s) { s.m["openwebui"] = s.get("openwebui").substr(0, s.get("openwebui").find('|')) + "|x"; }, true},
           {"uv, Python and the dependencies are not looked at",
            [](Studio&, InstallState& s) { s.m["uv"] = s.m["python"] = s.m["comfyui_deps"] = "old"; }, true},
           {"Open WebUI without its package list",
            [](Studio&, InstallState& s) { s.m["openwebui"] = s.get("openwebui").substr(0, s.get("openwebui").find('|')); }, false},
           {"another ComfyUI", [](Studio&, InstallState& s) { s.m["comfyui"] = "v0.1.0"; }, false},
           {"Ollama twice marked", [](Studio&, InstallState& s) { s.m["ollama"] += "+rocm+rocm"; }, false},
           {"no Ollama program", [](Studio& st, InstallState&) { fs::remove(st.app->p.OllamaExe); }, false},
           {"no chat server program", [](Studio& st, InstallState&) { fs::remove(st.app->p.WebuiExe); }, false},
       }) {
    SCOPED_TRACE(c.what);
    Studio st;
    InstallState s = loadInstallState(st.app->p);
    c.change(st, s);
    // s is only this test's copy, so the change has to be saved before installed() can see it. The
    // cases that remove a program act on the disk directly.
    ASSERT_FALSE(s.save(st.app->p));
    EXPECT_EQ(st.launcher->install->installed(), c.installed);
  }
}

// setupSteps runs the steps in order, saves after each that succeeds and stops at the first error.
// That error gets the step's name in front, and the name also stays as the step shown.
TEST(Setup, AFailingStepIsNamedAndOnlyTheStepsBeforeItAreSaved) {
  Studio st;
  InstallState s = loadInstallState(st.app->p);
  // Set in the caller's map before any step runs and not saved here. Finding it on disk afterwards
  // shows that the first good step's save carries such entries along.
  s.m["mark"] = "1";
  int ran = 0;
  Error e = setupSteps(*st.app, s,
                       {{"one", [&](InstallState& m) { m.m["one"] = "done"; ++ran; return Error{}; }},
                        {"two", [&](InstallState& m) { m.m["two"] = "half"; ++ran; return Error::make("broke"); }},
                        {"three", [&](InstallState&) { ++ran; return Error{}; }}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "two: broke");
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(st.app->snapshot().step, "two");
  InstallState saved = loadInstallState(st.app->p);
  EXPECT_EQ(saved.get("one"), "done");
  EXPECT_EQ(saved.get("mark"), "1");
  EXPECT_EQ(saved.get("two"), "") << "the failed step's changes stay unsaved";
}

// A fault thrown inside a step is that step's error: the launcher goes on.
TEST(Setup, AnExceptionInAStepIsThatStepsError) {
  Studio st;
  InstallState s = loadInstallState(st.app->p);
  int ran = 0;
  // The first lambda spells out its return type because it has no return statement; deduced, it
  // would be void and would not fit a step.
  Error e = setupSteps(*st.app, s,
                       {{"one", [&](InstallState&) -> Error { ++ran; throw std::out_of_range("basic_string::substr"); }},
                        {"two", [&](InstallState&) { ++ran; return Error{}; }}});
  ASSERT_TRUE(e);
  // The exception's what() follows the step's name and a colon, the same form a returned error
  // takes.
  EXPECT_EQ(e.message(), "one: basic_string::substr");
  EXPECT_EQ(ran, 1);
}

// The step works on a map loaded before the other writer's update. Saving that map whole would
// bring model:gone back, lose delete:/m/big.gguf and return ollama:a:1 to 0.9. So only what the
// step itself added or erased is applied over the entries now on disk.
TEST(Setup, AStepSavesOnlyItsOwnChangesOverWhatOthersWroteMeanwhile) {
  // the panel records a pending delete and the worker a pulled model while the model step runs
  Studio st;
  ASSERT_FALSE(updateState(st.app->p, [](InstallState& s) {
    // Each entry meets a different fate: the step erases the first, the other writer erases
    // model:gone and changes ollama:a:1, and model:kept is touched by neither.
    s.m["delete:/m/old.safetensors"] = "grp";
    s.m["model:gone"] = "1";
    s.m["model:kept"] = "1";
    s.m["ollama:a:1"] = "0.9";
  }));
  InstallState s = loadInstallState(st.app->p);
  // Copied now because setupSteps changes s in place.
  const std::map<std::string, std::string> before = s.m;
  std::string seenByNext;
  Error e = setupSteps(
      *st.app, s,
      {{"models",
        [&](InstallState& m) {
          m.m.erase("delete:/m/old.safetensors");  // the step's own work: the pending delete done
          m.m["model:new"] = "1";
          // Writes the file past the step's map m, as another thread would, but at a fixed moment,
          // so the outcome does not depend on timing.
          EXPECT_FALSE(updateState(st.app->p, [](InstallState& o) {
            o.m["delete:/m/big.gguf"] = "llm";
            o.m.erase("model:gone");
            o.m["ollama:a:1"] = "1.0";
          }));
          return Error{};
        }},
       {"next", [&](InstallState& m) { seenByNext = m.get("delete:/m/big.gguf"); return Error{}; }}});
  ASSERT_FALSE(e);
  InstallState disk = loadInstallState(st.app->p);
  std::map<std::string, std::string> want = before;  // the components the fakes' state holds stay too
  for (auto k : {"delete:/m/old.safetensors", "model:gone"}) want.erase(k);
  want["delete:/m/big.gguf"] = "llm";
  want["model:new"] = "1";
  want["ollama:a:1"] = "1.0";
  // Whole maps are compared, so an entry too many fails as well as a missing one.
  EXPECT_EQ(disk.m, want) << encodeInstallState(disk);
  EXPECT_EQ(s.m, disk.m) << "the map goes on with what is on disk";
  EXPECT_EQ(seenByNext, "llm") << "a later step sees the other writer's entry";
}

TEST(Setup, AServiceStillRunningIsStoppedBeforeItsFilesAreReplaced) {
  // a failed start leaves Ollama and ComfyUI running; a new Ollama release then installs
  ScopedEnv env;
  // Set before the studio starts, so that the fake chat server inherits it. The start then fails
  // at Open WebUI, after Ollama and ComfyUI are already up.
  env.set("TAVRO_FAKE_OPENWEBUI", "fail");
  FirstInstall f;
  Studio& st = f.st;
  startAll(*st.launcher);
  // A copy of the list, so the checks below look at the very services the failed start left
  // running.
  auto svcs = *st.app->services();
  ASSERT_TRUE(svcs[0]->Running() && svcs[1]->Running()) << st.app->snapshot().errMsg;
  // Only the version changes; the address still serves the same archive. That is enough, because
  // setup compares the recorded version with the configured one, once reloadConfig has read the
  // file again.
  ASSERT_FALSE(writeSettings(st.root / "config/versions.env", {{"OLLAMA_VERSION", "v9.9.9"}}));
  ASSERT_FALSE(reloadConfig(*st.launcher));
  ASSERT_FALSE(st.launcher->install->setup());
  EXPECT_FALSE(svcs[0]->Running()) << "Ollama is stopped before its build is replaced";
  EXPECT_TRUE(svcs[1]->Running()) << "ComfyUI's files stay: it keeps running";
  EXPECT_NE(st.launcherLog().find("stopping ollama: its files are being replaced"), std::string::npos);
  EXPECT_EQ(loadInstallState(st.app->p).get("ollama"), "v9.9.9");
}
