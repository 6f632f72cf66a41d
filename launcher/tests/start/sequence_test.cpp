#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>

#include "display_socket.hpp"
#include "panel/panel.hpp"
#include "panel/server.hpp"
#include "start/start.hpp"
#include "services/ports.hpp"
#include "services/clients.hpp"
#include "services/service.hpp"
#include "core/install_state.hpp"
#include "services/toolenv.hpp"
#include "start/panel_env.hpp"
#include "support/studio.hpp"
#include "tavro/platform/autostart.hpp"
#include "tavro/platform/spawner.hpp"
#include "tavro/http.hpp"
#include "tavro/platform/host.hpp"

using namespace tavro;
using namespace fakes;

namespace {

std::vector<std::string> phasesAndSteps(Studio& st) {
  std::vector<std::string> out;
  for (auto& s : st.gui->seen()) out.push_back(std::to_string(s.phase) + " " + s.step);
  return out;
}

// A fake Ollama of some installation, started outside any launcher.
std::shared_ptr<platform::Child> leftover(const fs::path& root, int port, const std::string& mode = "") {
  std::vector<std::string> env = {"OLLAMA_HOST=127.0.0.1:" + std::to_string(port), "PATH=/usr/bin:/bin"};
  if (!mode.empty()) env.push_back("TAVRO_FAKE_OLLAMA=" + mode);
  auto c = platform::spawnChild({(root / "runtime/ollama/bin/ollama").string(), {"serve"}, env, root.string(), -1, ""});
  EXPECT_TRUE(c.ok()) << c.err.message();
  return c.value;
}

}  // namespace

TEST(StartAll, BringsUpTheThreeFakesAndStopAllLeavesNothing) {
  ScopedEnv env;
  env.set("TAVRO_FAKE_OLLAMA_PULL_ERROR", "pull refused");
  Studio st;
  startAll(*st.launcher);
  auto snap = st.app->snapshot();
  ASSERT_EQ(snap.phase, phaseRunning) << snap.errMsg;
  std::vector<std::string> want{"0 ",                      // settings reloaded
                                "1 подготовка",            //
                                "1 проверка видеокарты",   // the installation finds every step current
                                "1 uv и Python",           //
                                "1 ComfyUI",               //
                                "1 Ollama",                //
                                "1 проверка портов",       //
                                "1 запуск ollama",         //
                                "1 Open WebUI",            //
                                "1 модели ComfyUI",        //
                                "1 модель  (правка, поза, ракурс, одежда)",  // the edit group is always wanted
                                "1 запуск comfyui",        //
                                "1 запуск redis",          //
                                "1 запуск openwebui",      //
                                "1 настройка Open WebUI",  //
                                "2 "};
  // the pull's percentage steps come as fast as the fake streams: left out here
  auto steps = phasesAndSteps(st);
  std::erase_if(steps, [](const std::string& s) { return s.rfind("1 LLM ", 0) == 0; });
  EXPECT_EQ(steps, want);
  auto svcs = *st.app->services();
  ASSERT_EQ(svcs.size(), 4u);
  std::vector<int> groups;
  for (auto& s : svcs) {
    EXPECT_TRUE(s->Running()) << s->Name;
    EXPECT_TRUE(s->Answers()) << s->Name;
    groups.push_back(s->pid());
  }
  // the local-model pull failed: one box says so, and the start went on to running
  auto boxes = st.shownBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Локальная LLM не скачалась");
  EXPECT_NE(boxes[0].text.find("Облачная модель и 3D работают"), std::string::npos);
  EXPECT_NE(st.launcherLog().find("ollama pull: ollama pull qwen3:8b: pull refused"), std::string::npos);
  EXPECT_NE(st.launcherLog().find(" running\n"), std::string::npos);
  EXPECT_EQ(testutil::get(st.root / "data/queue.json"), R"({"updated":0,"jobs":[]})");

  stopAll(*st.launcher);
  auto seen = phasesAndSteps(st);
  EXPECT_EQ(std::vector<std::string>(seen.end() - 2, seen.end()), (std::vector<std::string>{"1 остановка", "0 "}));
  for (int g : groups) EXPECT_FALSE(groupAlive(g)) << "group " << g;
  EXPECT_TRUE(processesBelow(st.root).empty());
}

TEST(StartAll, ASecondStartWhileOneRunsReturnsAtOnceAndStopWaitsForIt) {
  ScopedEnv env;
  env.set("TAVRO_FAKE_OLLAMA", "slow:4");
  Studio st;
  std::thread first([&] { startAll(*st.launcher); });
  ASSERT_TRUE(waitFor([&] { return st.app->snapshot().step == "запуск ollama"; }));
  auto t0 = std::chrono::steady_clock::now();
  startAll(*st.launcher);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(st.app->snapshot().step, "запуск ollama");
  stopAll(*st.launcher);  // waits until the start has ended, then stops everything
  first.join();
  EXPECT_EQ(st.app->snapshot().phase, phaseStopped);
  auto seen = phasesAndSteps(st);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "2 "), seen.end()) << "the start ran to its end first";
  EXPECT_TRUE(processesBelow(st.root).empty());
}

TEST(StartAll, AServiceFailingAtStartEndsInTheErrorPhaseAndTheEarlierOneKeepsRunning) {
  ScopedEnv env;
  env.set("TAVRO_FAKE_COMFYUI", "fail");
  Studio st;
  startAll(*st.launcher);
  auto snap = st.app->snapshot();
  EXPECT_EQ(snap.phase, phaseError);
  EXPECT_EQ(snap.step, "запуск comfyui") << "fail keeps the step";
  EXPECT_EQ(snap.errMsg.rfind("comfyui завершился при запуске:\n", 0), 0u) << snap.errMsg;
  EXPECT_NE(snap.errMsg.find("cannot start: fake failure"), std::string::npos);
  EXPECT_TRUE((*st.app->services())[0]->Running());
  auto boxes = st.shownBoxes();
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.back().title, "Tavro Studio");
  EXPECT_EQ(boxes.back().text, snap.errMsg + "\n\nПодробности: data/logs");
  EXPECT_NE(st.launcherLog().find("ERROR: comfyui завершился при запуске:"), std::string::npos);
  stopAll(*st.launcher);
  EXPECT_EQ(st.app->snapshot().errMsg, "") << "a phase other than error empties the error text";
}

TEST(StartAll, APortTakenByAnotherProgramMovesForThisRun) {
  Studio st;
  Listener other(st.base + 2);  // ComfyUI's port
  startAll(*st.launcher);
  ASSERT_EQ(st.app->snapshot().phase, phaseRunning) << st.app->snapshot().errMsg;
  std::string moved = std::to_string(st.base + 3);
  EXPECT_EQ(st.app->endpoints().moved(), (std::map<std::string, std::string>{{"COMFYUI_PORT", moved}}));
  EXPECT_EQ(st.app->endpoints().comfyui.port, st.base + 3);
  EXPECT_EQ(st.app->config()->Get("COMFYUI_PORT"), std::to_string(st.base + 2)) << "the settings keep the user's";
  EXPECT_EQ((*st.app->services())[1]->Health, "http://127.0.0.1:" + moved + "/system_stats");
  EXPECT_TRUE(healthy("http://127.0.0.1:" + moved + "/system_stats"));
  std::string self = fs::path(platform::processExe(::getpid())).filename().string();
  EXPECT_NE(st.launcherLog().find(format("порт %d для ComfyUI занят: %s (PID %d) — беру %s", st.base + 2, self,
                                         ::getpid(), moved)),
            std::string::npos)
      << st.launcherLog();
  EXPECT_NE(testutil::get(st.root / "config/settings.env").find("COMFYUI_PORT=" + std::to_string(st.base + 2)),
            std::string::npos);
  // a reload while running keeps the moved port; once stopped the files count again
  EXPECT_FALSE(reloadConfig(*st.launcher));
  EXPECT_EQ(st.app->endpoints().moved(), (std::map<std::string, std::string>{{"COMFYUI_PORT", moved}}));
  EXPECT_EQ((*st.app->services())[1]->Health, "http://127.0.0.1:" + moved + "/system_stats");
  stopAll(*st.launcher);
  EXPECT_FALSE(reloadConfig(*st.launcher));
  EXPECT_TRUE(st.app->endpoints().moved().empty());
  EXPECT_EQ(st.app->endpoints().comfyui.port, st.base + 2);
  EXPECT_EQ((*st.app->services())[1]->Health, "http://127.0.0.1:" + std::to_string(st.base + 2) + "/system_stats");
}

// What comes to a listening socket of this test: every connection read to its end or close.
struct Eavesdropper {
  testutil::Listener sock;
  std::atomic<bool> done{false};
  std::mutex mu;
  std::string heard;
  std::thread t;
  explicit Eavesdropper(int port) : sock(port), t([this] { run(); }) {}
  ~Eavesdropper() {
    done = true;
    t.join();
  }
  std::string said() {
    std::lock_guard l(mu);
    return heard;
  }
  void run() {
    while (!done) {
      pollfd p{sock.fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(sock.fd, nullptr, nullptr);
      if (c < 0) continue;
      char buf[4096];
      for (pollfd q{c, POLLIN, 0}; ::poll(&q, 1, 300) > 0;) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard l(mu);
        heard.append(buf, static_cast<size_t>(n));
      }
      ::close(c);  // the studio's request ends at once rather than waiting out its time
    }
  }
};

TEST(StartAll, ASettingSavedWhileAStartRunsLeavesItsRecordsAndEndpointsAndStopEndsAll) {
  // Ollama dies in the middle of a start (its model's pull here, a first install's downloads
  // in life) and the owner saves a setting meanwhile
  ScopedEnv env;
  env.set("TAVRO_FAKE_OLLAMA_PULL_STALL", "qwen3:8b=60");
  Studio st;
  Eavesdropper other(st.base + 4);  // Open WebUI's configured port: the start moves the chat server
  std::thread start([&] { startAll(*st.launcher); });
  std::string asked = "http://127.0.0.1:" + std::to_string(st.base) + "/_fake/requests";
  ASSERT_TRUE(waitFor([&] { return httpGet(asked, 2s).value.body.find("/api/pull") != std::string::npos; }, 30s));
  auto ollama = (*st.app->services())[0];
  ::kill(-ollama->pid(), SIGKILL);
  ASSERT_TRUE(waitFor([&] { return !ollama->Running(); }));
  EXPECT_FALSE(reloadConfig(*st.launcher));
  EXPECT_EQ((*st.app->services())[0], ollama) << "the start's records stay while it runs";
  start.join();
  EXPECT_EQ(st.app->endpoints().openwebui.port, st.base + 5);
  EXPECT_EQ(other.said().find(chatKey()), std::string::npos) << "the run's key went to another program";
  stopAll(*st.launcher);
  EXPECT_EQ(st.app->snapshot().phase, phaseStopped);
  EXPECT_TRUE(processesBelow(st.root).empty()) << "a stop ends every service the launcher started";
  // and the next start is not refused for services of its own left running
  startAll(*st.launcher);
  EXPECT_EQ(st.app->snapshot().phase, phaseRunning) << st.app->snapshot().errMsg;
  EXPECT_EQ(other.said().find(chatKey()), std::string::npos);
}

TEST(StartAll, APortHeldByAnotherInstallationsServiceStopsTheStart) {
  Studio st;
  testutil::TempDir otherDir;
  testutil::layRoot(otherDir.path);
  layFakes(otherDir.path);
  testutil::put(otherDir / platformNames().launcher, "");
  auto svc = leftover(otherDir.path, st.base);  // listens on this installation's Ollama port
  ASSERT_TRUE(waitFor([&] { return healthy("http://127.0.0.1:" + std::to_string(st.base) + "/api/version"); }));
  startAll(*st.launcher);
  auto snap = st.app->snapshot();
  EXPECT_EQ(snap.phase, phaseError);
  EXPECT_EQ(snap.errMsg, format("порт %d (Ollama) уже занят сервисом Tavro Studio:\n%s (PID %d)\n\n"
                                "Закройте его (или другую копию Tavro Studio) и нажмите «Запустить» снова.",
                                st.base, (otherDir / "runtime/ollama/bin/python").string(), svc->pid()));
  svc->killTree();
  svc->wait();
}

TEST(StartAll, AStudioProcessOfThisInstallationStillRunningStopsTheStart) {
  Studio st;
  auto svc = leftover(st.root, freePorts(1), "hang");
  fs::path exe = st.root / "runtime/ollama/bin/python";
  ASSERT_TRUE(waitFor([&] { return platform::processExe(svc->pid()) == exe.string(); }));
  startAll(*st.launcher);
  auto snap = st.app->snapshot();
  EXPECT_EQ(snap.phase, phaseError);
  EXPECT_EQ(snap.errMsg, format("уже запущены сервисы Tavro Studio — новый запуск остановлен:\n%s (PID %d)\n\n"
                                "Закройте их (или другую копию Tavro Studio) и нажмите «Запустить» снова.",
                                exe.string(), svc->pid()));
  svc->killTree();
  svc->wait();
}

TEST(StartAll, RepairInstallsTheTwoComponentsAgainAndComesBackUp) {
  Studio st;
  ASSERT_FALSE(updateState(st.app->p, [](InstallState& s) { s.m["extra"] = "kept"; }));
  InstallState before = loadInstallState(st.app->p);
  // damaged packages that uv still counts as installed: a plain install would keep them
  auto sitePackages = [&](const char* venv) {
    for (auto& d : fs::directory_iterator(st.root / "runtime" / venv / "lib")) return d.path() / "site-packages";
    return fs::path();
  };
  fs::path webui = sitePackages("venv-openwebui"), comfy = sitePackages("venv-comfyui");
  // the pinned PyTorch build by its dist-info name ("torch-<version>+<index label>")
  auto torchBuilds = [&] {
    std::vector<std::string> out;
    for (auto& d : fs::directory_iterator(comfy))
      if (d.path().filename().string().rfind("torch-", 0) == 0) out.push_back(d.path().filename().string());
    return out;
  };
  std::vector<std::string> pinned = torchBuilds();
  ASSERT_EQ(pinned.size(), 1u);
  ASSERT_NE(pinned[0].find('+'), std::string::npos) << pinned[0];
  ASSERT_TRUE(fs::remove(webui / "open_webui/__init__.py"));
  ASSERT_TRUE(fs::remove(comfy / "torch/__init__.py"));
  repair(*st.launcher);
  EXPECT_EQ(st.app->snapshot().phase, phaseRunning) << "the start ran to its end: " << st.app->snapshot().errMsg;
  InstallState after = loadInstallState(st.app->p);
  EXPECT_EQ(after.get("comfyui_deps"), before.get("comfyui_deps"));
  EXPECT_EQ(after.get("openwebui"), before.get("openwebui"));
  EXPECT_EQ(after.get("extra"), "kept");
  std::string calls = testutil::get(st.dir.path / "uv-calls");
  EXPECT_NE(calls.find("-r " + (st.root / "runtime/ComfyUI/requirements.txt").string()), std::string::npos) << calls;
  EXPECT_NE(calls.find("open-webui=="), std::string::npos) << calls;
  EXPECT_EQ(calls.find("uv venv"), std::string::npos) << "healthy environments are kept: " << calls;
  EXPECT_TRUE(fs::exists(comfy / "torch/__init__.py")) << calls;
  EXPECT_TRUE(fs::exists(webui / "open_webui/__init__.py")) << calls;
  // ComfyUI's own list names PyTorch unpinned: it must not put the plain index's build in its place
  EXPECT_EQ(torchBuilds(), pinned) << calls;
  auto svcs = st.app->services();
  for (auto& s : *svcs) EXPECT_TRUE(s->Running()) << s->Name;
}

// uv counts a package whose program was deleted as installed: a plain install would leave it gone.
TEST(StartAll, AMissingOpenWebUIProgramIsInstalledAgainOnce) {
  Studio st;
  InstallState before = loadInstallState(st.app->p);
  ASSERT_FALSE(before.get("openwebui").empty());
  ASSERT_TRUE(fs::remove(st.app->p.WebuiExe));
  startAll(*st.launcher);
  EXPECT_EQ(st.app->snapshot().phase, phaseRunning) << st.app->snapshot().errMsg;
  std::string calls = testutil::get(st.dir.path / "uv-calls");
  EXPECT_TRUE(fs::exists(st.app->p.WebuiExe)) << calls;
  EXPECT_EQ(loadInstallState(st.app->p).get("openwebui"), before.get("openwebui"));
  stopAll(*st.launcher);
  // the next start finds it in place and installs nothing
  fs::remove(st.dir.path / "uv-calls");
  startAll(*st.launcher);
  EXPECT_EQ(st.app->snapshot().phase, phaseRunning) << st.app->snapshot().errMsg;
  EXPECT_EQ(testutil::get(st.dir.path / "uv-calls").find("open-webui=="), std::string::npos);
}

// Without its record the start would reinstall nothing and look repaired.
TEST(StartAll, ARepairWhoseRecordCannotBeWrittenSaysSoAndStartsNothing) {
  Studio st;
  // a file where the state's folder goes: no write lands (a folder in the state file's own place would be
  // kept aside as damaged)
  fs::path runtime = st.app->p.InstallState.parent_path();
  fs::remove_all(runtime);
  testutil::put(runtime, "");
  repair(*st.launcher);
  auto snap = st.app->snapshot();
  EXPECT_EQ(snap.phase, phaseError);
  EXPECT_NE(snap.errMsg.find(runtime.string()), std::string::npos) << snap.errMsg;  // where the record goes
  auto svcs = st.app->services();
  for (auto& s : *svcs) EXPECT_FALSE(s->Running()) << s->Name;
}

TEST(Phases, FirstLineAndErrorText) {
  EXPECT_EQ(firstLine("one"), "one");
  EXPECT_EQ(firstLine("\nrest"), "");
  EXPECT_EQ(firstLine("a\nb\nc"), "a");
  Studio st(false);
  st.app->setPhase(phaseBusy, "x");
  st.app->fail("bad\nthing");
  EXPECT_EQ(st.app->snapshot().step, "x");
  EXPECT_EQ(st.app->snapshot().errMsg, "bad\nthing");
  st.app->setPhase(phaseError, "");
  EXPECT_EQ(st.app->snapshot().errMsg, "bad\nthing");
  st.app->setPhase(phaseRunning, "");
  EXPECT_EQ(st.app->snapshot().errMsg, "");
}

// The launcher program killed with SIGKILL takes its services with it.
TEST(Launcher, NoServiceOutlivesAKilledLauncher) {
  // orphans come to this process, so their end can be seen and reaped here
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Studio st(true, {{"START_ON_LAUNCH", "True"}});
  std::vector<std::string> envs;
  for (auto& kv : processEnv())
    if (kv.rfind("TAVRO_ROOT=", 0) != 0) envs.push_back(kv);
  envs.push_back("TAVRO_ROOT=" + st.root.string());
  // each service starts a worker of its own in a session of its own, as real servers do
  for (const char* n : {"OLLAMA", "COMFYUI", "OPENWEBUI"}) envs.push_back(std::string("TAVRO_FAKE_") + n + "_CHILD=1");
  int logFd = ::open((st.root / "launcher.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  auto launcher = platform::spawnChild({TAVRO_BIN, {"--tray"}, envs, st.root.string(), logFd, ""});
  ::close(logFd);
  ASSERT_TRUE(launcher.ok()) << launcher.err.message();
  fs::path log = st.root / "data/logs/launcher.log";
  ASSERT_TRUE(waitFor([&] { return testutil::get(log).find(" running\n") != std::string::npos; }, 30s))
      << testutil::get(log) << "\ncrash.log:\n" << testutil::get(st.root / "data/logs/crash.log")
      << "\nlauncher.out:\n" << testutil::get(st.root / "launcher.out");
  std::vector<int> services;
  // the three services, their three workers and the Redis server
  ASSERT_TRUE(waitFor([&] { return (services = studioProcesses(st.root)).size() == 7; }, 10s))
      << services.size() << "\n" << testutil::get(log);
  // the keepers, the services' parents, end too once they have ended the rest
  std::vector<int> keepers;
  for (int p : services) {
    std::string stat = testutil::get("/proc/" + std::to_string(p) + "/stat");
    int ppid = std::atoi(stat.c_str() + stat.rfind(')') + 4);
    if (ppid != launcher.value->pid() && std::find(keepers.begin(), keepers.end(), ppid) == keepers.end() &&
        std::find(services.begin(), services.end(), ppid) == services.end())
      keepers.push_back(ppid);
  }
  EXPECT_EQ(keepers.size(), 4u) << "one keeper per service";
  services.insert(services.end(), keepers.begin(), keepers.end());
  ::kill(launcher.value->pid(), SIGKILL);
  launcher.value->wait();
  for (int p : services) {
    EXPECT_TRUE(waitFor([&] {
      ::waitpid(-1, nullptr, WNOHANG);  // reap what came to us
      return !alive(p);
    }, 5s)) << "pid " << p << " survived the launcher";
  }
}

// The panel's "exit" answers first; then the launcher program ends and stops its services.
TEST(Launcher, ExitActionAnswersThenTheProgramEndsWithItsServices) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Studio st(true, {{"START_ON_LAUNCH", "True"}});
  // the window's browser is a recorder: it learns the local sign-in address, as a browser would
  fs::path bin = st.dir.path / "bin";
  fs::create_directories(bin);
  fs::create_symlink(fs::path(TAVRO_SOURCE_DIR) / "tests/fakes/bin/xdg-open", bin / "xdg-open");
  std::vector<std::string> envs;
  for (auto& kv : processEnv())
    if (kv.rfind("TAVRO_ROOT=", 0) != 0 && kv.rfind("PATH=", 0) != 0 && kv.rfind("DISPLAY=", 0) != 0 &&
        kv.rfind("WAYLAND_DISPLAY=", 0) != 0)
      envs.push_back(kv);
  envs.push_back("TAVRO_ROOT=" + st.root.string());
  envs.push_back("PATH=" + bin.string() + ":" + platform::getEnv("PATH"));
  // a display that answers but opens no desktop: the window falls back to the browser
  fakes::DisplaySocket display(fakes::DisplaySocket::X11);
  ASSERT_TRUE(display.listening());
  envs.push_back("DISPLAY=" + display.display());
  envs.push_back("FAKE_OPEN_LOG=" + (st.dir.path / "opened").string());
  for (const char* n : {"OLLAMA", "COMFYUI", "OPENWEBUI"}) envs.push_back(std::string("TAVRO_FAKE_") + n + "_CHILD=1");
  auto launcher = platform::spawnChild({TAVRO_BIN, {}, envs, st.root.string(), -1, ""});
  ASSERT_TRUE(launcher.ok()) << launcher.err.message();
  fs::path log = st.root / "data/logs/launcher.log";
  ASSERT_TRUE(waitFor([&] { return testutil::get(log).find(" running\n") != std::string::npos; }, 30s))
      << testutil::get(log);
  std::vector<int> services;
  ASSERT_TRUE(waitFor([&] { return (services = processesBelow(st.root / "runtime")).size() == 6; }, 10s));
  std::string opened;
  ASSERT_TRUE(waitFor([&] { return (opened = testutil::get(st.dir.path / "opened")).find("k=") != std::string::npos; }));
  // the browser signs in with the one-use address it was given and its page stores the key
  std::string address = opened.substr(0, opened.find('\n'));
  HttpRequest signIn;
  signIn.url = address;
  signIn.timeout = 10s;
  auto in = curlClient().send(signIn);
  ASSERT_TRUE(in.ok()) << in.err.message();
  ASSERT_EQ(in.value.status, 200) << address;
  std::string key = testutil::storedLocalKey(in.value.body);
  EXPECT_EQ(key.size(), 48u);
  // the key is on no command line and in no log; the address was good for one sign-in
  EXPECT_EQ(opened.find(key), std::string::npos) << opened;
  EXPECT_EQ(testutil::get(log).find(key), std::string::npos);
  auto again = curlClient().send(signIn);
  ASSERT_TRUE(again.ok()) << again.err.message();
  EXPECT_EQ(again.value.status, 403);

  HttpRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(st.base + 6) + "/_tavro/api/action";
  req.headers = {{kLocalKeyHeader, key}, {"Content-Type", "application/json"}};
  req.body = R"({"op":"exit"})";
  req.timeout = 10s;
  auto res = curlClient().send(req);
  ASSERT_TRUE(res.ok()) << res.err.message();
  EXPECT_EQ(res.value.status, 200);
  EXPECT_EQ(json::parse(res.value.body), json({{"ok", true}, {"msg", ""}}));
  ASSERT_TRUE(waitFor([&] { return !alive(launcher.value->pid()); }, 30s)) << testutil::get(log);
  EXPECT_EQ(platform::exitCodeOf(launcher.value->wait()), 0);
  EXPECT_NE(testutil::get(log).find(" exit\n"), std::string::npos);
  for (int p : services)
    EXPECT_TRUE(waitFor([&] {
      ::waitpid(-1, nullptr, WNOHANG);
      return !alive(p);
    }, 5s)) << "pid " << p << " outlived the exit";
}

// With sign-in on, a chat server without its Redis would take every ended token: a Redis that does
// not start ends the start there, said where the start's errors are said, and no chat starts.
TEST(Launcher, ARedisThatDoesNotStartIsTheStartsErrorAndNoChatStarts) {
  testutil::TempDir bin;
  testutil::put(bin.path / "redis-server", "#!/bin/sh\necho 'Fatal error, can not open the socket' >&2\nexit 1\n");
  fs::permissions(bin.path / "redis-server", fs::perms::owner_all);
  ScopedEnv env;
  env.set("PATH", bin.path.string() + ":" + platform::getEnv("PATH"));
  Studio st(true, {{"WEBUI_AUTH", "True"}});
  startAll(*st.launcher);
  auto snap = st.app->snapshot();
  EXPECT_EQ(snap.phase, phaseError);
  EXPECT_NE(snap.errMsg.find("redis"), std::string::npos) << snap.errMsg;
  EXPECT_NE(snap.errMsg.find("can not open the socket"), std::string::npos) << snap.errMsg;
  auto svcs = *st.app->services();
  ASSERT_EQ(svcs.size(), 4u);
  EXPECT_EQ(svcs[3]->Name, "openwebui");
  EXPECT_FALSE(svcs[3]->Running());
  EXPECT_EQ(svcs[3]->pid(), 0) << "the chat server was never started";
  // the chat's frame says it too
  EXPECT_NE(unreachablePage(snap.phase, snap.errMsg).find("can not open the socket"), std::string::npos);
}

// A Redis that ends once the chat server is up (its folder on a full disk) is what the start failed
// on: the start names it and its last words, not the chat's provisioning that found no chat.
TEST(Launcher, ARedisThatEndsDuringTheStartIsNamedWithItsCause) {
  fs::path real = platform::findOnPath("redis-server");
  if (real.empty()) GTEST_SKIP() << "no redis-server";
  testutil::TempDir bin;
  testutil::put(bin.path / "redis-server",
                "#!/bin/bash\n\"" + real.string() + "\" \"$@\" & pid=$!\n"
                "until (exec 3<>/dev/tcp/127.0.0.1/$TAVRO_TEST_CHAT_PORT) 2>/dev/null; do sleep 0.05; done\n"
                "echo '# Error writing to the AOF file: No space left on device'\n"
                "kill -9 $pid\nexit 1\n");
  fs::permissions(bin.path / "redis-server", fs::perms::owner_all);
  ScopedEnv env;
  env.set("PATH", bin.path.string() + ":" + platform::getEnv("PATH"));
  Studio st(true, {{"WEBUI_AUTH", "True"}});
  env.set("TAVRO_TEST_CHAT_PORT", std::to_string(st.base + 4));
  startAll(*st.launcher);
  auto snap = st.app->snapshot();
  EXPECT_EQ(snap.phase, phaseError);
  EXPECT_EQ(snap.errMsg.rfind("redis завершился при запуске:\n", 0), 0u) << snap.errMsg;
  EXPECT_NE(snap.errMsg.find("No space left on device"), std::string::npos) << snap.errMsg;
  EXPECT_EQ(snap.errMsg.find("TAVRO_ADMIN_TOKEN"), std::string::npos) << snap.errMsg;
  stopAll(*st.launcher);
}

namespace {

// A search path that finds every program the current one does, except name.
std::string pathWithout(const fs::path& dir, const std::string& name) {
  std::string path = platform::getEnv("PATH"), out;
  size_t n = 0;
  for (size_t at = 0; at <= path.size();) {
    size_t end = std::min(path.find(':', at), path.size());
    fs::path d = path.substr(at, end - at);
    at = end + 1;
    std::error_code ec;
    if (d.empty() || !fs::exists(d / name, ec)) {
      out += (out.empty() ? "" : ":") + d.string();
      continue;
    }
    fs::path copy = dir / std::to_string(n++);
    fs::create_directories(copy);
    for (auto& e : fs::directory_iterator(d, ec))
      if (e.path().filename() != name) fs::create_symlink(e.path(), copy / e.path().filename(), ec);
    out += (out.empty() ? "" : ":") + copy.string();
  }
  return out;
}

std::string environOf(int pid) {
  std::string env = testutil::get("/proc/" + std::to_string(pid) + "/environ");
  std::replace(env.begin(), env.end(), '\0', '\n');
  return env;
}

}  // namespace

// Sign-in off ends no sign-in, so the chat needs no Redis then: a machine without redis-server (an
// update in place, an unpacked release) keeps its chat, and the Status page says what sign-in needs.
// With sign-in on the start still ends there, naming the package.
TEST(Launcher, WithoutRedisTheChatStartsOnlyWhileSignInIsOff) {
  testutil::TempDir bin;
  ScopedEnv env;
  env.set("PATH", pathWithout(bin.path, "redis-server"));
  ASSERT_TRUE(platform::findOnPath("redis-server").empty());
  {
    Studio st;
    startAll(*st.launcher);
    auto snap = st.app->snapshot();
    ASSERT_EQ(snap.phase, phaseRunning) << snap.errMsg;
    auto svcs = *st.app->services();
    std::vector<std::string> names;
    for (auto& s : svcs) names.push_back(s->Name);
    EXPECT_EQ(names, (std::vector<std::string>{"ollama", "comfyui", "openwebui"}));
    ASSERT_TRUE(svcs.back()->Running());
    std::string chatEnv = environOf(svcs.back()->pid());
    EXPECT_NE(chatEnv.find("WEBUI_AUTH=False\n"), std::string::npos);
    EXPECT_EQ(chatEnv.find("REDIS_URL="), std::string::npos) << "no Redis is named to the chat";
    PanelParts parts(*st.launcher);
    Panel panel(panelEnv(*st.launcher, parts));
    EXPECT_EQ(panel.stateDocument(tavro::access{"admin", true})["signin_needs_redis"], true);
    stopAll(*st.launcher);
  }
  {
    Studio st(true, {{"WEBUI_AUTH", "True"}});
    startAll(*st.launcher);
    auto snap = st.app->snapshot();
    EXPECT_EQ(snap.phase, phaseError);
    EXPECT_NE(snap.errMsg.find("sudo apt install redis-server"), std::string::npos) << snap.errMsg;
    auto svcs = *st.app->services();
    ASSERT_EQ(svcs.size(), 4u);
    EXPECT_EQ(svcs[3]->pid(), 0) << "the chat server was never started";
    PanelParts parts(*st.launcher);
    Panel panel(panelEnv(*st.launcher, parts));
    EXPECT_FALSE(panel.stateDocument(tavro::access{"admin", true}).contains("signin_needs_redis"));
    stopAll(*st.launcher);
  }
}
