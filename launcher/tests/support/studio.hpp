#pragma once
// An installation folder with the fake services where the real programs live.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "core/app.hpp"
#include "core/config.hpp"
#include "core/gui_interface.hpp"
#include "services/service.hpp"
#include "start/install_sequence.hpp"
#include "start/start.hpp"
#include "support/faketools.hpp"
#include "support/ports.hpp"
#include "support/testutil.hpp"
#include "tavro/i18n.hpp"
#include "tavro/json.hpp"
#include "tavro/platform/listeners.hpp"
#include "tavro/platform/process.hpp"

namespace tavro {
const char* launcherTextTable();
}

namespace fakes {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::Listener;
using testutil::ScopedEnv;
using testutil::waitFor;

inline void layFakes(const fs::path& root) {
  fs::path src = TAVRO_SOURCE_DIR;
  tavro::platform::RunOptions opt;
  opt.timeout = 30s;
  opt.mergeStderr = true;
  auto r = tavro::platform::runProgram(
      {(src / ".venv/bin/python").string(), (src / "tests/fakes/lay_fakes.py").string(), root.string()}, opt);
  ASSERT_TRUE(r.ok() && r.value.exitCode == 0) << r.err.message() << r.value.output;
}

// A run of n (at most 16) free ports kept for this test process (support/ports.hpp).
inline int freePorts(int n) {
  if (n > 16) ADD_FAILURE() << "at most 16 ports per call";
  int base = claimPorts(n);
  if (base == 0) ADD_FAILURE() << "no free ports";
  return base;
}

// Time that runs factor times faster than the wall clock.
class SpeedClock final : public tavro::Clock {
 public:
  explicit SpeedClock(int factor) : f_(factor) {}
  time_point now() override { return start_ + scaled(); }
  std::chrono::steady_clock::time_point steady() override { return steadyStart_ + scaled(); }
  void sleep(duration d) override { std::this_thread::sleep_for(d / f_); }

 private:
  duration scaled() const { return (std::chrono::steady_clock::now() - steadyStart_) * f_; }
  int f_;
  time_point start_ = std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point steadyStart_ = std::chrono::steady_clock::now();
};

// Keeps every distinct (phase, step, error) the launcher asks to show.
class RecordingGui final : public tavro::Gui {
 public:
  explicit RecordingGui(tavro::App& app) : app_(app) {}
  void post(std::function<void()> = nullptr) override {
    auto s = app_.snapshot();
    std::lock_guard l(mu_);
    if (seen_.empty() || seen_.back().phase != s.phase || seen_.back().step != s.step || seen_.back().errMsg != s.errMsg)
      seen_.push_back(s);
  }
  void loop() override {}
  void openWindow(const std::string&) override {}
  void exit() override {}
  std::vector<tavro::Snapshot> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  tavro::App& app_;
  std::mutex mu_;
  std::vector<tavro::Snapshot> seen_;
};

// A process that exists and has not ended (a zombie counts as ended).
inline bool alive(int pid) {
  std::string st = testutil::get("/proc/" + std::to_string(pid) + "/stat");
  auto rp = st.rfind(')');
  return rp != std::string::npos && rp + 2 < st.size() && st[rp + 2] != 'Z';
}

// Whether any live process belongs to the process group.
inline bool groupAlive(int pgid) {
  for (auto& p : tavro::platform::processes()) {
    if (::getpgid(p.pid) == pgid && alive(p.pid)) return true;
  }
  return false;
}

// Processes whose program lies below dir.
inline std::vector<int> processesBelow(const fs::path& dir) {
  std::vector<int> out;
  for (auto& p : tavro::platform::processes())
    if (p.exe.rfind(dir.string() + "/", 0) == 0 && alive(p.pid)) out.push_back(p.pid);
  return out;
}

// The studio's Redis server: the system's program, running in the root's data/redis.
inline std::vector<int> redisOf(const fs::path& root) {
  std::vector<int> out;
  std::error_code ec;
  fs::path dir = fs::weakly_canonical(root / "data" / "redis", ec);
  for (auto& p : tavro::platform::processes()) {
    // the name it was started by: Debian's program is a link to redis-check-rdb
    if (testutil::get("/proc/" + std::to_string(p.pid) + "/comm") != "redis-server\n" || !alive(p.pid)) continue;
    if (fs::read_symlink("/proc/" + std::to_string(p.pid) + "/cwd", ec) == dir) out.push_back(p.pid);
  }
  return out;
}

// The services' processes: those of the programs below runtime/ and the Redis server.
inline std::vector<int> studioProcesses(const fs::path& root) {
  std::vector<int> out = processesBelow(root / "runtime");
  for (int p : redisOf(root)) out.push_back(p);
  return out;
}

// Catalogs and a manifest that list no model files, so a start fetches none from the
// network; the shipped language models stay for the local-model choice.
inline void noModelFiles(const fs::path& root) {
  auto cat = nlohmann::json::parse(testutil::get(root / "config/catalog.json"));
  nlohmann::json keep{{"llm", cat["llm"]}, {"tags", cat["tags"]}};
  testutil::put(root / "config/catalog.json", keep.dump(2));
  testutil::put(root / "config/models.json", R"({"comfyui": [], "ollama": []})");
  testutil::put(root / "config/catalog_3d.json", R"({"image": [], "threed": []})");
}

// Free space as a test tells it.
struct FakeDisk final : tavro::DiskSpace {
  std::function<double(const fs::path&)> free = [](const fs::path&) { return 100.0; };
  double freeGB(const fs::path& path) const override { return free(path); }
};

// A root with the shipped config (its catalogs without model files), the fakes, free service ports, an RTX 4090 as the
// card tools tell it, plenty of disk, and an App with its Launcher on it. The fake uv
// laid there makes environments that run the fakes.
struct Studio {
  testutil::TempDir dir;
  fs::path root = dir.path;
  hwtest::FakeTools tools{"rtx4090"};
  tavro::platform::FakeGpuSystem machine;  // 32 GiB of memory, no adapters listed
  ScopedEnv uvEnv;
  int base = 0;
  FakeDisk disk;  // plenty, unless a test says otherwise
  std::unique_ptr<tavro::App> app;
  std::unique_ptr<tavro::Launcher> launcher;
  RecordingGui* gui = nullptr;

  // jobs: forms of the installation and the provisioning in place of the launcher's own
  explicit Studio(bool withFakes = true, tavro::EnvMap extra = {}, tavro::LongJobs jobs = {}) {
    tavro::registerTextTable(tavro::launcherTextTable());
    tavro::setLang("ru");
    testutil::layRoot(root);
    noModelFiles(root);
    testutil::layChatFiles(root);
    // the chat's embedding model counts as present, so a start fetches nothing from the network
    testutil::put(root / "data/models/embedding/paraphrase-multilingual-MiniLM-L12-v2/model.safetensors", "stub");
    if (withFakes) layFakes(root);
    base = freePorts(8);
    tavro::EnvMap s{{"OLLAMA_PORT", std::to_string(base)},
                    {"COMFYUI_PORT", std::to_string(base + 2)},
                    {"OPENWEBUI_PORT", std::to_string(base + 4)},
                    {"PANEL_PORT", std::to_string(base + 6)},
                    {"LOCAL_MODEL", "qwen3:8b"}};
    for (auto& [k, v] : extra) s[k] = v;
    testutil::put(root / "config/settings.env", "");
    EXPECT_FALSE(tavro::writeSettings(root / "config/settings.env", s));
    app = std::make_unique<tavro::App>(tavro::newPaths(root));
    machine.setRAM(32768, 16384);
    app->gpuSys = &machine;
    fs::create_directories(app->p.Logs);
    app->log.open(app->p.Logs / "launcher.log");
    app->dialogs = std::make_unique<tavro::platform::HeadlessDialogs>();
    auto g = std::make_unique<RecordingGui>(*app);
    gui = g.get();
    app->gui = std::move(g);
    auto cfg = tavro::loadConfig(app->p);
    EXPECT_TRUE(cfg.ok()) << cfg.err.message();
    app->setConfig(cfg.value);
    app->setEndpoints(tavro::Endpoints::of(*cfg.value));
    launcher = std::make_unique<tavro::Launcher>(*app, jobs);
    installation().disk = &disk;
    fs::path src = TAVRO_SOURCE_DIR;
    uvEnv.set("TAVRO_FAKE_UV_LAY", (src / "tests/fakes/lay_fakes.py").string());
    uvEnv.set("TAVRO_FAKE_UV_PY", (src / ".venv/bin/python").string());
    uvEnv.set("TAVRO_FAKE_UV_LOG", (dir.path / "uv-calls").string());
  }
  tavro::StudioInstallation& installation() { return launcher->installation; }
  ~Studio() { launcher->started.stopAll(*app); }
  std::vector<tavro::platform::Box> shownBoxes() {
    return static_cast<tavro::platform::HeadlessDialogs&>(*app->dialogs).boxes();
  }
  std::string launcherLog() { return testutil::get(app->p.Logs / "launcher.log"); }
};

}  // namespace fakes
