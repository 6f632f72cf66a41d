#include "hardware/gpuwatch.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "start/start.hpp"
#include "support/rig.hpp"
#include "support/faketools.hpp"
#include "tavro/clock.hpp"
#include "tavro/json.hpp"
#include "tavro/platform/file.hpp"

using namespace tavro;
using namespace std::chrono;

namespace {
constexpr double GiB = double(1ull << 30);

struct WatchRig : hwtest::Rig {
  hwtest::FakeTools tools{""};  // no nvidia-smi card: the AMD card alone is watched
  FakeClock clock;
  GamePause pause{app->p.Data / "gpu_pause.json", clock};
  std::atomic<int> unloads{0};
  std::unique_ptr<GameWatch> w;
  WatchRig() {
    app->clock = &clock;
    states([] { return ServiceStates{{"ollama", true}}; });
    machine.cards = {{"0000:03:00.0", 0x1002, 0x744c, "RX 7900 XTX", "amdgpu", "", 0, 0, -1}};
    auto c = newGPUCounters(machine, 1);  // the test process is no studio process
    EXPECT_TRUE(c.ok());
    w = std::make_unique<GameWatch>(*app, pause, c.value, [this] { ++unloads; });
  }
  // One process's 3D share and video memory on the card.
  void proc(uint32_t pid, const std::string& path, double pct, double vramGiB = 0) {
    machine.paths[pid] = path;
    machine.engines.push_back({pid, "0000:03:00.0", "3D", pct});
    if (vramGiB) machine.vram.push_back({pid, "0000:03:00.0", static_cast<uint64_t>(vramGiB * GiB)});
  }
  void clear() {
    machine.engines.clear();
    machine.vram.clear();
  }
  void step() {
    clock.advance(seconds(2));
    w->pass();
    for (int i = 0; i < 200 && w->unloading(); ++i) std::this_thread::sleep_for(milliseconds(1));
  }
  std::string file() { return testutil::get(pause.file()); }
  Error switchOn(bool on) {
    return pause.switchOn(on, [this](const std::string& k, const std::string& v) { return saveSetting(*app, k, v); },
                          app->log);
  }
};

gpuCounters countersOf(platform::FakeGpuSystem& m) {
  gpuCounters c;
  c.sys = &m;
  c.self = 1;
  return c;
}
}  // namespace

// The names are as the Linux layer gives them: a program's path, or for a Wine or Proton game
// the name of the Windows program it runs ("Witcher3.exe", Wine's own "explorer.exe").
TEST(GameDetect, CandidatesAndIgnoreRules) {
  struct Case {
    std::string path;
    double pct, vramGiB;
    bool game;
  };
  for (auto c : {Case{"Witcher3.exe", 35, 0, true}, Case{"/games/hl2_linux", 15, 2, true},
                 Case{"/games/hl2_linux", 15, 1, false}, Case{"/games/hl2_linux", 9, 4, false},
                 Case{"/usr/bin/python3", 90, 8, false}, Case{"/opt/tavro/Tavro-Studio", 90, 0, false},
                 Case{"explorer.exe", 90, 0, false}, Case{"/usr/bin/gnome-shell", 60, 0, false},
                 Case{"/opt/uv/cpython-3.12/bin/python3.12", 90, 8, false}, Case{"/usr/bin/pythonw3", 90, 0, false},
                 Case{"/games/python3d", 40, 0, true},
                 Case{"", 40, 0, true}}) {
    platform::FakeGpuSystem m;
    if (!c.path.empty()) m.paths[7] = c.path;
    m.engines = {{7, "a", "3D", c.pct}, {7, "a", "Copy", 50}};
    if (c.vramGiB) m.vram = {{7, "a", static_cast<uint64_t>(c.vramGiB * GiB)}};
    auto [name, studio] = countersOf(m).game();
    std::string want = c.path.empty() ? "PID 7" : fs::path(c.path).filename().string();
    EXPECT_EQ(name, c.game ? want : "") << c.path << " " << c.pct;
  }
}

TEST(GameDetect, StudioChildrenStudioAdaptersAndTheBusiest) {
  platform::FakeGpuSystem m;
  m.paths = {{10, "/opt/game/a"}, {11, "/opt/game/b"}, {12, "/x/comfy-worker"}, {13, "/usr/bin/ollama"},
             {14, "/opt/game/other-card"}};
  m.parents = {{12, 50}, {50, 1}};  // 12 is a child of the launcher (pid 50)
  m.engines = {{10, "card", "3D", 40}, {11, "card", "3D", 60}, {12, "card", "3D", 99}, {13, "card", "Compute", 1},
               {14, "igpu", "3D", 95}};
  m.vram = {{12, "card", 3ull << 30}, {13, "card", 1ull << 30}, {14, "igpu", 5ull << 30}};
  gpuCounters c = countersOf(m);
  c.self = 50;
  auto [name, studioGiB] = c.game();
  EXPECT_EQ(name, "b");            // the busiest; the studio's child and the other adapter's process do not count
  EXPECT_DOUBLE_EQ(studioGiB, 4);  // on the studio's adapter only
}

TEST(GamePause, StartsOnTheThirdPassAndEndsAfterTwentySeconds) {
  WatchRig r;
  r.proc(7, "Witcher3.exe", 35);
  r.step();
  r.step();
  EXPECT_FALSE(r.pause.snapshot().Paused);
  EXPECT_FALSE(fs::exists(r.pause.file()));
  r.step();
  auto st = r.pause.snapshot();
  ASSERT_TRUE(st.Paused);
  EXPECT_EQ(st.App, "Witcher3.exe");
  EXPECT_EQ(st.Since, st.Upd);
  EXPECT_EQ(r.file(), R"({"paused":true,"app":"Witcher3.exe","since":)" + std::to_string(st.Since) +
                          R"(,"updated":)" + std::to_string(st.Since) + "}");
  EXPECT_EQ(r.unloads, 1);
  EXPECT_NE(r.logText().find("gpu pause: Witcher3.exe uses the graphics card"), std::string::npos);
  // a new game while paused keeps the first name and restarts the count
  r.clear();
  for (int i = 0; i < 5; ++i) r.step();
  r.proc(8, "/games/Other", 50);
  r.step();
  EXPECT_EQ(r.pause.snapshot().App, "Witcher3.exe");
  r.clear();
  for (int i = 0; i < 9; ++i) {
    r.step();
    ASSERT_TRUE(r.pause.snapshot().Paused) << i;
    EXPECT_EQ(r.pause.snapshot().Upd, duration_cast<seconds>(r.clock.now().time_since_epoch()).count());
  }
  r.step();
  EXPECT_FALSE(r.pause.snapshot().Paused);
  EXPECT_EQ(r.file(), R"({"paused":false,"app":"","since":0,"updated":0})");
  EXPECT_NE(r.logText().find("gpu pause: Witcher3.exe closed, generation goes on"), std::string::npos);
}

// A pause held for a while: the file the tools read was written again at every pass, a flush to disk
// and a wake-up each 2 s. It is written when its time is 10 s old, well inside the 30 s after which
// the tools take a pause for over.
TEST(GamePause, AHeldPauseRewritesItsFileOnlyAsItsTimeAges) {
  WatchRig r;
  r.proc(7, "Witcher3.exe", 35);
  for (int i = 0; i < 3; ++i) r.step();
  ASSERT_TRUE(r.pause.snapshot().Paused);
  std::set<int64_t> written;
  for (int i = 0; i < 15; ++i) {
    r.step();
    auto j = json::parse(r.file());
    int64_t now = duration_cast<seconds>(r.clock.now().time_since_epoch()).count();
    int64_t updated = j["updated"].get<int64_t>();
    EXPECT_TRUE(j["paused"].get<bool>());
    EXPECT_LE(now - updated, GamePause::kRewriteEvery) << "pass " << i;
    EXPECT_EQ(r.pause.snapshot().Upd, now) << "the state itself is current";
    written.insert(updated);
  }
  EXPECT_LE(written.size(), 4u) << "30 s of passes";
}

namespace {
std::atomic<int> pauseSyncs{0};
void countPauseSync(const fs::path& p) {
  if (p.filename().string().starts_with("gpu_pause.json")) ++pauseSyncs;
}
}  // namespace

// The record lives only while the launcher does: after a crash its age makes it void, so a write of it
// needs no flush to disk, which cost the watch's thread about five wake-ups each (ext4 with discard).
// The readers still see each record whole, through the renamed temporary file.
TEST(GamePause, ItsRecordsReachTheReadersWithoutAFlushToDisk) {
  WatchRig r;
  pauseSyncs = 0;
  platform::setAfterSyncHook(countPauseSync);
  r.proc(7, "Witcher3.exe", 35);
  for (int i = 0; i < 3 + 15; ++i) r.step();
  ASSERT_TRUE(r.pause.snapshot().Paused);
  auto held = json::parse(r.file());
  EXPECT_GT(held["updated"].get<int64_t>(), held["since"].get<int64_t>()) << "refreshed while held";
  r.clear();
  for (int i = 0; i < 10; ++i) r.step();
  platform::setAfterSyncHook(nullptr);
  EXPECT_FALSE(r.pause.snapshot().Paused);
  EXPECT_EQ(r.file(), R"({"paused":false,"app":"","since":0,"updated":0})");
  EXPECT_EQ(pauseSyncs.load(), 0);
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(r.pause.file().parent_path()))
    if (e.path().filename().string().starts_with("gpu_pause.json.")) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST(GamePause, CandidateChangeSwitchOffAndStoppedServices) {
  WatchRig r;
  r.proc(7, "/games/A", 35);
  r.step();
  r.step();
  r.clear();
  r.proc(8, "/games/B", 35);
  r.step();
  r.step();
  EXPECT_FALSE(r.pause.snapshot().Paused);
  r.step();
  EXPECT_EQ(r.pause.snapshot().App, "B");
  // the setting switched off: the pause ends at once
  ASSERT_TRUE(r.switchOn(false).ok());
  EXPECT_FALSE(r.pause.snapshot().Paused);
  EXPECT_NE(r.logText().find("gpu pause: switched off"), std::string::npos);
  EXPECT_NE(testutil::get(r.app->p.Settings).find("GPU_PAUSE=False"), std::string::npos);
  for (int i = 0; i < 4; ++i) r.step();
  EXPECT_FALSE(r.pause.snapshot().Paused);
  for (auto [v, on] : {std::pair{" FALSE ", false}, {"no", true}, {"0", true}, {"", true}}) {
    r.set({{"GPU_PAUSE", v}});
    EXPECT_EQ(r.app->config()->on("GPU_PAUSE"), on) << v;
  }
  ASSERT_TRUE(r.switchOn(true).ok());
  for (int i = 0; i < 3; ++i) r.step();
  EXPECT_TRUE(r.pause.snapshot().Paused);
  r.states([] { return ServiceStates{{"ollama", false}}; });
  r.step();
  EXPECT_FALSE(r.pause.snapshot().Paused);
}

TEST(GamePause, UnloadsAgainWhenTheStudioTakesMemoryBack) {
  WatchRig r;
  r.proc(7, "/games/A", 35);
  r.proc(9, "/usr/bin/ollama", 1, 2);
  for (int i = 0; i < 3; ++i) r.step();
  ASSERT_EQ(r.unloads, 1);
  for (int i = 0; i < 8; ++i) r.step();  // past the 15 s check time: the baseline (2 GiB)
  EXPECT_EQ(r.unloads, 1);
  r.machine.vram = {{9, "0000:03:00.0", static_cast<uint64_t>(3 * GiB)}};  // +1 GiB: nothing
  r.step();
  EXPECT_EQ(r.unloads, 1);
  r.machine.vram = {{9, "0000:03:00.0", static_cast<uint64_t>(5 * GiB)}};
  r.step();
  EXPECT_EQ(r.unloads, 2);
  EXPECT_NE(r.logText().find("the studio took 5.0 GB of video memory again (2.0 after the unload), unloading"),
            std::string::npos);
}

TEST(GamePause, NoAdapterMeansNoWatch) {
  hwtest::Rig r;
  hwtest::FakeTools tools("");  // nvidia-smi sees no card either
  GamePause pause(r.app->p.Data / "gpu_pause.json", *r.app->clock);
  gpuWatch(*r.app, pause);  // returns at once
  EXPECT_NE(r.logText().find("gpu watch: no graphics adapter to watch"), std::string::npos);
  EXPECT_FALSE(fs::exists(pause.file()));
}

TEST(GameDetect, NvidiaCardsThroughTheProcessMonitor) {
  auto [eng, mem] = parsePmon(testutil::get(hwtest::fixture("rtx4090") + "/pmon.txt"), {"0000:01:00.0"});
  ASSERT_EQ(eng.size(), 5u);  // the idle row names no process
  EXPECT_EQ(eng[1].pid, 4100u);
  EXPECT_EQ(eng[1].luid, "0000:01:00.0");
  EXPECT_EQ(eng[1].eng, "3D");
  EXPECT_EQ(eng[1].v, 41);
  EXPECT_EQ(eng[2].v, 0);  // "-": no share
  EXPECT_EQ(eng[4].luid, "nvidia:1");  // a card beyond the known slots keeps its own name
  ASSERT_EQ(mem.size(), 5u);
  EXPECT_EQ(mem[2].pid, 4200u);
  EXPECT_EQ(mem[2].v, 9216.0 * (1 << 20));
  EXPECT_TRUE(parsePmon("no devices\n", {}).first.empty());
  // rows led by their time: only the latest interval's count
  auto timed = parsePmon("#Time      gpu   pid  type  sm  mem  fb  command\n"
                         "#HH:MM:SS  Idx   #    C/G   %   %    MB  name\n"
                         "10:00:00   0     4100 G     41  20   5120 game\n"
                         "10:00:00   0     4300 G     12  2    2048 obs\n"
                         "10:00:02   0     4100 G     55  20   5120 game\n",
                         {"0000:01:00.0"});
  ASSERT_EQ(timed.first.size(), 1u);
  EXPECT_EQ(timed.first[0].v, 55);

  // the watch on an NVIDIA card: fdinfo of that card is replaced by the monitor's figures
  hwtest::FakeTools tools("rtx4090");
  platform::FakeGpuSystem m;
  m.cards = {{"0000:01:00.0", 0x10de, 0x2684, "", "nvidia", "", 0, 0, -1}};
  m.paths = {{2533, "/usr/lib/xorg/Xorg"}, {4100, "Cyberpunk2077.exe"}, {4200, "/opt/uv/python3.12"},
             {4300, "/usr/bin/obs"}, {4400, "/usr/bin/blender"}, {9, "/games/ghost"}};
  m.engines = {{9, "0000:01:00.0", "3D", 99}};
  auto c = newGPUCounters(m, 1);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.value.nvidiaSlots, std::vector<std::string>{"0000:01:00.0"});
  auto [name, studioGiB] = c.value.game();
  // blender (45 %) is on the other card: only the card of the studio's python counts
  EXPECT_EQ(name, "Cyberpunk2077.exe");
  EXPECT_DOUBLE_EQ(studioGiB, 9);
  // the monitor runs once in its repeat mode; later passes read what it printed meanwhile
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c.value.game().first, "Cyberpunk2077.exe");
  std::string calls = tools.calls();
  size_t runs = 0;
  for (size_t at = 0; (at = calls.find("nvidia-smi pmon", at)) != std::string::npos; ++at) ++runs;
  EXPECT_EQ(runs, 1u) << calls;

  // the launcher's own process id is what it is given, never the test's: here obs is the studio
  auto own = newGPUCounters(m, 4300);
  ASSERT_TRUE(own.ok());
  EXPECT_DOUBLE_EQ(own.value.game().second, 11);
}

TEST(GameDetect, CardsThatOnlyNvidiaSmiReportsAreWatched) {
  for (auto [out, want] : {std::pair<std::string, std::vector<std::string>>{"00000000:01:00.0\n", {"0000:01:00.0"}},
                           {"00000000:0A:00.0\r\n00000000:01:00.0\n", {"0000:0a:00.0", "0000:01:00.0"}},
                           {"0000:02:00.0\n\n", {"0000:02:00.0"}},
                           // a warning before the rows names no card
                           {"WARNING: infoROM is corrupted at gpu 0000:01:00.0\n00000000:01:00.0\n", {"0000:01:00.0"}},
                           {"", {}}})
    EXPECT_EQ(parseBusIDs(out), want) << out;
  hwtest::FakeTools tools("rtx4090");
  platform::FakeGpuSystem m;  // no adapter in the system's lists
  m.paths = {{4100, "Cyberpunk2077.exe"}, {4200, "/opt/uv/python3.12"}};
  auto c = newGPUCounters(m, 1);
  ASSERT_TRUE(c.ok()) << c.err.message();
  EXPECT_EQ(c.value.nvidiaSlots, std::vector<std::string>{"0000:01:00.0"});
  EXPECT_EQ(c.value.game().first, "Cyberpunk2077.exe");
  // beside a listed integrated adapter the same
  m.cards = {{"0000:00:02.0", 0x8086, 0xa780, "Intel Arc", "i915", "", 0, 0, -1}};
  auto beside = newGPUCounters(m, 1);
  ASSERT_TRUE(beside.ok());
  EXPECT_EQ(beside.value.nvidiaSlots, std::vector<std::string>{"0000:01:00.0"});
  m.cards.clear();
  hwtest::FakeTools none("");
  EXPECT_EQ(newGPUCounters(m, 1).err.message(), "no graphics adapter to watch");
}

// Over the Linux layer: a Proton game busy on the card, as /proc shows it (Wine's loader as its
// program, the game's Windows path as argv[0], a render node among its descriptors), is paused
// for as the game, never as "wine64-preloader".
TEST(GameDetect, AProtonGameOnTheCardIsNamedAsTheGame) {
  testutil::TempDir d;
  int64_t now = 1'000'000'000;
  auto sys = platform::newLinuxGpuSystem(d / "sys", d / "proc", [&] { return now; });
  fs::create_directories(d / "sys/class/drm");
  fs::path game = d / "proc/4100";
  fs::create_directories(game / "fd");
  fs::create_symlink("/home/u/.steam/steam/steamapps/common/Proton 9.0/files/bin/wine64-preloader", game / "exe");
  fs::create_symlink("/dev/dri/renderD128", game / "fd/7");
  testutil::put(game / "cmdline", std::string("C:\\Games\\Cyberpunk 2077\\bin\\x64\\Cyberpunk2077.exe\0", 50));
  testutil::put(game / "comm", "Cyberpunk2077.e\n");
  auto busy = [&](uint64_t ns) {
    testutil::put(game / "fdinfo/7", "drm-driver:\tamdgpu\ndrm-pdev:\t0000:03:00.0\ndrm-client-id:\t3\n"
                                     "drm-engine-gfx:\t" + std::to_string(ns) + " ns\ndrm-memory-vram:\t4194304 KiB\n");
  };
  busy(0);
  gpuCounters c;
  c.sys = sys.get();
  c.self = 1;
  EXPECT_EQ(c.game().first, "") << "the first pass is the base of the engine shares";
  now += 2'000'000'000;
  busy(1'600'000'000);  // 80 % of the pass
  EXPECT_EQ(c.game().first, "Cyberpunk2077.exe");
}
