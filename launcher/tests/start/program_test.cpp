// The launcher program as a user starts it (no keeper of ours above it), with the fakes: what its
// children inherit from it, and which of them end with it.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <set>
#include <sstream>

#include "display_socket.hpp"
#include "panel/panel.hpp"
#include "services/toolenv.hpp"
#include "support/release_server.hpp"
#include "support/studio.hpp"
#include "tavro/digest.hpp"
#include "tavro/install_names.hpp"
#include "tavro/platform/instance.hpp"
#include "tavro/testing/zip_writer.hpp"
#include "tavro/http.hpp"
#include "tavro/platform/host.hpp"

using namespace tavro;
using namespace fakes;

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

// An installation with the fakes, a recording browser and a stand-in slicer on PATH, and the
// launcher program started on it by posix_spawn, as a desktop starts it.
struct UserStart {
  Studio st;
  // an X server that answers and lets no one in: the program opens its desktop module, which
  // then finds no display to open, as on a desktop whose session has gone
  fakes::DisplaySocket display{fakes::DisplaySocket::X11};
  fs::path bin = st.dir.path / "bin";
  fs::path slicers = st.dir.path / "slicers";  // one line per slicer started (fake_slicer.py)
  fs::path fds = st.dir.path / "fds";          // what each service was started with
  std::vector<std::string> env;
  std::vector<std::string> wrapper;  // a program that execs the launcher in its own place, same pid
  std::vector<pid_t> launchers;
  std::string key;

  // chatOpensSlicer: the fake chat server opens a slicer through the 3D tool once it listens;
  // settings: the installation's own, besides a start on launch
  explicit UserStart(bool chatOpensSlicer = false, EnvMap settings = {})
      : st(true, [&] {
          settings["START_ON_LAUNCH"] = "True";
          return settings;
        }()) {
    // orphans come to this process: what outlives the studio can be seen and reaped here
    EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    fs::path src = TAVRO_SOURCE_DIR;
    fs::create_directories(bin);
    fs::create_directories(fds);
    fs::create_symlink(src / "tests/fakes/bin/xdg-open", bin / "xdg-open");
    testutil::put(bin / "prusa-slicer", "#!/bin/sh\nexec " + (src / ".venv/bin/python").string() + " " +
                                            (src / "tests/fakes/fake_slicer.py").string() + " \"$@\"\n");
    fs::permissions(bin / "prusa-slicer", fs::perms(0755));
    for (auto& kv : processEnv())
      if (kv.rfind("TAVRO_ROOT=", 0) != 0 && kv.rfind("PATH=", 0) != 0 && kv.rfind("DISPLAY=", 0) != 0 &&
          kv.rfind("WAYLAND_DISPLAY=", 0) != 0)
        env.push_back(kv);
    env.push_back("TAVRO_ROOT=" + st.root.string());
    env.push_back("PATH=" + bin.string() + ":" + platform::getEnv("PATH"));
    env.push_back("DISPLAY=" + display.display());  // the window opens in the "browser", which learns the sign-in key
    env.push_back("FAKE_OPEN_LOG=" + (st.dir.path / "opened").string());
    env.push_back("TAVRO_FAKE_SLICER_STAY=" + slicers.string());
    env.push_back("TAVRO_FAKE_FDS=" + fds.string());
    env.push_back("FAKE_GPU_FDS=" + (st.dir.path / "smi-fds").string());
    if (chatOpensSlicer) env.push_back("TAVRO_FAKE_OPENWEBUI_SLICER=" + (bin / "prusa-slicer").string());
    // each service starts a worker of its own in a session of its own, as real servers do
    for (const char* n : {"OLLAMA", "COMFYUI", "OPENWEBUI"}) env.push_back(std::string("TAVRO_FAKE_") + n + "_CHILD=1");
  }
  ~UserStart() {
    for (pid_t p : launchers) ::kill(p, SIGKILL);
    for (auto& s : slicersStarted()) ::kill(s.value("pid", 0), SIGKILL);
    testutil::waitFor([] { return ::waitpid(-1, nullptr, WNOHANG) < 0; }, 10s);  // reap all that came to us
  }

  pid_t launch(const std::vector<std::string>& args) {
    std::vector<std::string> av = wrapper;
    av.push_back(TAVRO_BIN);
    av.insert(av.end(), args.begin(), args.end());
    std::vector<char*> a, e;
    for (auto& s : av) a.push_back(s.data());
    for (auto& s : env) e.push_back(s.data());
    a.push_back(nullptr);
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (st.root / "launcher.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);  // only what the launcher opens itself is seen in it
    posix_spawn_file_actions_addchdir_np(&fa, st.root.c_str());
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, av[0].c_str(), &fa, nullptr, a.data(), e.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    launchers.push_back(pid);
    return pid;
  }
  // Starts the launcher and waits for the services and the sign-in key.
  ::testing::AssertionResult launchRunning(pid_t& pid) {
    pid = launch({});
    fs::path log = st.root / "data/logs/launcher.log";
    if (!waitFor([&] { return testutil::get(log).find(" running\n") != std::string::npos; }, 30s))
      return ::testing::AssertionFailure() << "not running:\n" << testutil::get(log) << "\nlauncher.out:\n"
                                         << testutil::get(st.root / "launcher.out");
    std::string opened;
    if (!waitFor([&] { return (opened = testutil::get(st.dir.path / "opened")).find("k=") != std::string::npos; }))
      return ::testing::AssertionFailure() << "no sign-in address opened";
    // the address is good for one sign-in: trade it for the key its page stores, as the browser does
    HttpRequest signIn;
    signIn.url = opened.substr(0, opened.find('\n'));
    signIn.timeout = 10s;
    auto in = curlClient().send(signIn);
    if (!in.ok() || in.value.status != 200) return ::testing::AssertionFailure() << "sign-in refused: " << signIn.url;
    key = testutil::storedLocalKey(in.value.body);
    if (key.empty()) return ::testing::AssertionFailure() << "no key: " << in.value.body;
    return ::testing::AssertionSuccess();
  }
  int panelPort() const { return st.base + 6; }
  Result<HttpResponse> action(const std::string& body) {
    HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(panelPort()) + "/_tavro/api/action";
    req.headers = {{kLocalKeyHeader, key}, {"Content-Type", "application/json"}};
    req.body = body;
    req.timeout = 10s;
    return curlClient().send(req);
  }
  std::vector<nlohmann::json> slicersStarted() {
    std::vector<nlohmann::json> out;
    for (auto& l : lines(testutil::get(slicers))) out.push_back(nlohmann::json::parse(l, nullptr, false));
    return out;
  }
  // Waits for the n-th slicer's record.
  nlohmann::json slicer(size_t n) {
    std::vector<nlohmann::json> all;
    EXPECT_TRUE(waitFor([&] { return (all = slicersStarted()).size() > n; }, 20s))
        << testutil::get(st.root / "data/logs/openwebui.log") << testutil::get(st.root / "data/logs/launcher.log");
    return all.size() > n ? all[n] : nlohmann::json::object();
  }
  // Waits for the program to end by itself: its exit code, or -1.
  int exitOf(pid_t pid, std::chrono::milliseconds limit = 30s) {
    int st = 0;
    if (!waitFor([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, limit)) return -1;
    std::erase(launchers, pid);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
};

// A connection through the panel to the chat server, left open after its first answer.
struct ProxiedConnection {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string head;
  ProxiedConnection(int port, const std::string& key) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string req = "GET /api/config HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\n" + kLocalKeyHeader + ": " + key + "\r\n\r\n";
    if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
  }
  ~ProxiedConnection() { ::close(fd); }
};

// The descriptors of pid above 2 that lack close-on-exec, by what they refer to. Only those held
// across two looks a second apart count: curl's internal socket pair lives for one request.
std::set<std::string> inheritable(pid_t pid) {
  auto look = [&] {
    std::set<std::string> out;
    std::error_code ec;
    fs::path dir = "/proc/" + std::to_string(pid) + "/fd";
    for (auto& e : fs::directory_iterator(dir, ec)) {
      std::string fd = e.path().filename().string();
      if (std::atoi(fd.c_str()) <= 2) continue;
      std::string info = testutil::get("/proc/" + std::to_string(pid) + "/fdinfo/" + fd);
      size_t at = info.find("flags:");
      if (at == std::string::npos) continue;  // closed meanwhile
      long flags = std::strtol(info.c_str() + at + 6, nullptr, 8);
      std::error_code lec;
      if (!(flags & O_CLOEXEC)) out.insert(fd + " -> " + fs::read_symlink(e.path(), lec).string());
    }
    return out;
  };
  auto first = look();
  std::this_thread::sleep_for(1s);
  std::set<std::string> held;
  for (auto& d : look())
    if (first.count(d)) held.insert(d);
  return held;
}

std::string descriptorsOf(const fs::path& listing) {
  std::string s;
  for (auto& l : lines(testutil::get(listing))) s += l + " ";
  return s;
}

}  // namespace

// While the panel listens and a proxied connection is open, the launcher holds no descriptor that
// a program it starts would inherit, and a program started by each of its ways of starting one
// (a service, a tool run for output, a detached program) holds its three streams only.
TEST(LauncherDescriptors, AreCloseOnExecAndNoStartedProgramHoldsMoreThanItsStreams) {
  UserStart u;
  pid_t launcher = 0;
  ASSERT_TRUE(u.launchRunning(launcher));
  ProxiedConnection conn(u.panelPort(), u.key);
  ASSERT_EQ(conn.head.rfind("HTTP/1.1 ", 0), 0u) << conn.head;

  EXPECT_EQ(inheritable(launcher), std::set<std::string>{});

  // a program run for its output: the card sampler's nvidia-smi, which stays running and writes a row
  // every 2 s (the fake notes the descriptors it was started with)
  fs::path smi = u.st.dir.path / "smi-fds";
  ASSERT_TRUE(waitFor([&] { return fs::exists(smi); }, 10s));
  EXPECT_EQ(descriptorsOf(smi), "0 1 2 ");
  // the services, started again
  for (const char* n : {"ollama", "comfyui", "openwebui"}) fs::remove(u.fds / n);
  auto res = u.action(R"({"op":"restart"})");
  ASSERT_TRUE(res.ok()) << res.err.message();
  ASSERT_EQ(res.value.status, 200) << res.value.body;
  for (const char* n : {"ollama", "comfyui", "openwebui"}) {
    ASSERT_TRUE(waitFor([&] { return fs::exists(u.fds / n); }, 30s))
        << n << "\n" << testutil::get(u.st.root / "data/logs/launcher.log");
    EXPECT_EQ(descriptorsOf(u.fds / n), "0 1 2 ") << n;
  }
  // a detached program: the slicer the panel opens
  res = u.action(R"({"op":"slicer","arg":"prusa-slicer"})");
  ASSERT_TRUE(res.ok()) << res.err.message();
  EXPECT_EQ(res.value.status, 200) << res.value.body;
  nlohmann::json panelSlicer = u.slicer(0);
  EXPECT_EQ(panelSlicer["extra_fds"], nlohmann::json::array()) << panelSlicer.dump();
  EXPECT_EQ(panelSlicer["own_session"], true);

  ::kill(launcher, SIGTERM);
  EXPECT_EQ(u.exitOf(launcher), 0);
}

// With sign-in on, the studio makes the chat's first administrator, keeps her password and an API key,
// and runs, over the fakes as before the real chat server.
TEST(SignInOn, TheStudioMakesTheChatsAdministratorAndRuns) {
  UserStart u(false, {{"WEBUI_AUTH", "True"}});
  pid_t launcher = 0;
  ASSERT_TRUE(u.launchRunning(launcher));
  std::string log = testutil::get(u.st.root / "data/logs/launcher.log");
  EXPECT_NE(log.find("admin@localhost made, with CHAT_ADMIN_PASSWORD"), std::string::npos) << log;
  auto saved = readEnvFile(u.st.root / "config/settings.env");
  ASSERT_FALSE(saved.err) << saved.err.message();
  EXPECT_FALSE(saved.value["CHAT_ADMIN_PASSWORD"].empty());
  EXPECT_FALSE(saved.value["TAVRO_ADMIN_TOKEN"].empty());
  ::kill(launcher, SIGTERM);
  EXPECT_EQ(u.exitOf(launcher), 0);
}

// A slicer the user opened, from the chat's 3D tool or from the panel, stays open when the studio
// ends, stopped or killed; every process a service left behind ends with it. With the slicers still
// open, the next start of the studio listens on the panel's port.
class StudioEnd : public ::testing::TestWithParam<int> {};

TEST_P(StudioEnd, TheSlicersStayOpenAndWhatTheServicesLeftEnds) {
  UserStart u(true);
  pid_t launcher = 0;
  ASSERT_TRUE(u.launchRunning(launcher));
  nlohmann::json fromChat = u.slicer(0);  // the fake chat server opens it through the 3D tool once it listens
  EXPECT_EQ(fromChat["argv"], nlohmann::json::array({"model.stl"}));
  auto res = u.action(R"({"op":"slicer","arg":"prusa-slicer"})");
  ASSERT_TRUE(res.ok() && res.value.status == 200) << res.err.message() << res.value.body;
  nlohmann::json fromPanel = u.slicer(1);
  EXPECT_EQ(fromPanel["argv"], nlohmann::json::array());

  // the three services, their three workers, the Redis server, and the keepers above the services
  std::vector<int> studio;
  ASSERT_TRUE(waitFor([&] { return (studio = studioProcesses(u.st.root)).size() == 7; }, 10s));
  std::vector<int> keepers;
  for (int p : studio) {
    std::string stat = testutil::get("/proc/" + std::to_string(p) + "/stat");
    int ppid = std::atoi(stat.c_str() + stat.rfind(')') + 4);
    std::string comm = testutil::get("/proc/" + std::to_string(ppid) + "/comm");
    if (comm == "tavro-keeper\n" && std::find(keepers.begin(), keepers.end(), ppid) == keepers.end())
      keepers.push_back(ppid);
  }
  EXPECT_EQ(keepers.size(), 4u);
  studio.insert(studio.end(), keepers.begin(), keepers.end());

  ::kill(launcher, GetParam());
  EXPECT_EQ(u.exitOf(launcher), GetParam() == SIGKILL ? 128 + SIGKILL : 0);
  for (int p : studio)
    EXPECT_TRUE(waitFor([&] {
      ::waitpid(-1, nullptr, WNOHANG);  // reap what came to us
      return !alive(p);
    }, 10s)) << "pid " << p << " outlived the studio";
  for (auto& s : {fromChat, fromPanel}) EXPECT_TRUE(alive(s.value("pid", 0))) << s.dump();

  // the next start, while the slicers run, serves the panel on its port
  EXPECT_FALSE(writeSettings(u.st.root / "config/settings.env", {{"START_ON_LAUNCH", "False"}}));
  pid_t next = u.launch({"--tray"});
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(u.panelPort()) + "/_tavro/api/state";
  req.timeout = 2s;
  Result<HttpResponse> got;
  EXPECT_TRUE(waitFor([&] { return (got = curlClient().send(req)).ok(); }, 30s))
      << got.err.message() << "\n" << testutil::get(u.st.root / "data/logs/launcher.log");
  ::kill(next, SIGTERM);
  EXPECT_EQ(u.exitOf(next), 0);
  for (auto& s : {fromChat, fromPanel}) EXPECT_TRUE(alive(s.value("pid", 0))) << s.dump();
}

INSTANTIATE_TEST_SUITE_P(ByStopOrKill, StudioEnd, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto& info) { return std::string(info.param == SIGKILL ? "Killed" : "Stopped"); });

// The whole road once, with the real program: the check finds a release on the https fake, the
// panel's update downloads it and hands over, the updater replaces the installation's files
// with a release zip of this very program, and the launcher starts again from the new files.
TEST(SelfUpdateRoad, TheProgramUpdatesItselfAndStartsAgain) {
  if (platform::effectiveUserId() != 0) GTEST_SKIP() << "the program's own certificate list is covered in a mount namespace, root's to make";
  testutil::ReleaseServer server;
  UserStart us;
  fs::path root = us.st.root;
  // the release: this program stripped, as releases carry it, and data files of its own
  fs::path stripped = us.st.dir.path / "release-program";
  auto strip = platform::runProgram({"strip", "-o", stripped.string(), TAVRO_BIN}, testutil::longRun());
  ASSERT_TRUE(strip.ok() && strip.value.exitCode == 0) << strip.err.message() << strip.value.output;
  std::string program = testutil::get(stripped);
  // and its desktop module, stripped the same way
  fs::path strippedModule = us.st.dir.path / "release-module";
  strip = platform::runProgram({"strip", "--strip-all", "-o", strippedModule.string(), TAVRO_DESKTOP_MODULE}, testutil::longRun());
  ASSERT_TRUE(strip.ok() && strip.value.exitCode == 0) << strip.err.message() << strip.value.output;
  std::string module = testutil::get(strippedModule);
  fs::path zip = us.st.dir.path / "release.zip";
  ASSERT_TRUE(tavro::testing::writeZip(zip, {{install_names::program, program, 0755},
                                              {install_names::desktopModule, module, 0644},
                                              {"VERSION", "99.0.0\n"},
                                              {"config/released.txt", "from the release\n"},
                                              {"config/settings.env", "OVERWRITTEN=1\n"}}));
  server.route("/release.zip", {{"file", zip.string()}});
  server.route("/latest.json", {{"body", json{{"version", "99.0.0"},
                                              {"url", server.url("/release.zip")},
                                              {"sha256", fileSHA256(zip).value},
                                              {"size", fs::file_size(zip)},
                                              {"notes", "A new one."}}
                                             .dump()}});
  ASSERT_FALSE(tavro::writeSettings(root / "config/settings.env",
                                    {{"UPDATE_URL", server.url("/latest.json")}}));
  // The program trusts the system's certificate authorities only. This run of it, the updater and
  // the restarted launcher see the fake's certificate in place of the system's list: a mount
  // namespace of their own (root's to make) where the test's file covers it.
  CURL* h = curl_easy_init();
  ASSERT_NE(h, nullptr);
  char* bundle = nullptr;
  ASSERT_EQ(curl_easy_getinfo(h, CURLINFO_CAINFO, &bundle), CURLE_OK);
  ASSERT_NE(bundle, nullptr) << "this libcurl has no certificate list of its own";
  std::string systemList = bundle;
  curl_easy_cleanup(h);
  us.wrapper = {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"", "sh", server.caFile(), systemList};

  pid_t pid = 0;
  ASSERT_TRUE(us.launchRunning(pid));
  auto check = us.action(R"({"op":"app_update"})");
  ASSERT_TRUE(check.ok());
  ASSERT_EQ(check.value.status, 200) << check.value.body;
  EXPECT_EQ(json::parse(check.value.body)["update"]["version"], "99.0.0") << check.value.body;
  auto go = us.action(R"({"op":"update"})");
  ASSERT_TRUE(go.ok());
  ASSERT_EQ(go.value.status, 200) << go.value.body;
  EXPECT_EQ(us.exitOf(pid, 60s), 0) << testutil::get(root / "data/logs/launcher.log");

  fs::path updateLog = root / "data/logs/update.log";
  ASSERT_TRUE(waitFor([&] { return testutil::get(updateLog).find("restart: the launcher answers") != std::string::npos; },
                      90s))
      << testutil::get(updateLog) << testutil::get(root / "data/logs/launcher.log");
  std::string log = testutil::get(updateLog);
  EXPECT_NE(log.find(" extracted 4 files\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" done\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("FAILED"), std::string::npos) << log;
  EXPECT_EQ(testutil::get(root / install_names::program), program);
  EXPECT_EQ(testutil::get(root / install_names::desktopModule), module);
  EXPECT_EQ(fs::status(root / install_names::program).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(testutil::get(root / "VERSION"), "99.0.0\n");
  EXPECT_EQ(testutil::get(root / "config/released.txt"), "from the release\n");
  std::string settings = testutil::get(root / "config/settings.env");
  EXPECT_EQ(settings.find("OVERWRITTEN"), std::string::npos) << "the user's settings were written";
  EXPECT_NE(settings.find("UPDATE_URL="), std::string::npos) << settings;
  EXPECT_FALSE(fs::exists(root / install_names::updatesDir / "tavro-studio-99.0.0.zip"));
  EXPECT_TRUE(platform::InstanceLock::ping(root, 5s));
  std::string launcherLog = testutil::get(root / "data/logs/launcher.log");
  size_t handover = launcherLog.find("update 99.0.0: handing over to the updater (pid ");
  EXPECT_NE(handover, std::string::npos) << launcherLog;
  // the stripped pair fits: the new program opened its module (and found no X server at the test's display)
  EXPECT_NE(launcherLog.find("desktop: no display opens at DISPLAY=" + us.display.display() + "; running without a window", handover),
            std::string::npos) << launcherLog;
  EXPECT_EQ(launcherLog.find("cannot be used"), std::string::npos) << launcherLog;
  // the new launcher runs from the installation's own program (its keepers too)
  std::vector<int> fresh;
  for (auto& p : platform::processes())
    if (p.exe == (root / install_names::program).string() && alive(p.pid)) fresh.push_back(p.pid);
  EXPECT_FALSE(fresh.empty());
  for (int p : fresh) us.launchers.push_back(p);
  for (int p : fresh) ::kill(p, SIGTERM);
  for (int p : fresh) us.exitOf(p, 30s);
}
