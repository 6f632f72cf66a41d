#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "tavro/files.hpp"
#include "tavro/json.hpp"
#include "tavro/platform/gpu.hpp"

using namespace tavro;
using namespace tavro::platform;
namespace fs = std::filesystem;

namespace {
struct Tree {
  fs::path root;
  Tree() {
    char t[] = "/tmp/tavro-gpu-XXXXXX";
    root = mkdtemp(t);
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    writeFile(root / rel, text);
  }
  // proc/<pid>/fd/<fd> as the kernel shows a descriptor: a link to what it opened.
  void link(int pid, int fd, const std::string& to) {
    fs::path l = root / "proc" / std::to_string(pid) / "fd" / std::to_string(fd);
    fs::create_directories(l.parent_path());
    std::error_code ec;
    fs::remove(l, ec);
    fs::create_symlink(to, l);
  }
};
}  // namespace

TEST(GpuLinux, MemoryAndProcessorTimes) {
  Tree t;
  auto sys = newLinuxGpuSystem(t.root / "sys", t.root / "proc");
  EXPECT_FALSE(sys->memory().ok);  // nothing to read
  EXPECT_FALSE(sys->cpuTimes().ok);
  t.put("proc/meminfo", "MemTotal:       32768000 kB\nMemFree:  100 kB\nMemAvailable:   16384000 kB\n");
  t.put("proc/stat", "cpu  100 5 50 800 20 1 2 3 0 0\ncpu0 1 2 3 4\n");
  auto m = sys->memory();
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.total, 32768000ull * 1024);
  EXPECT_EQ(m.avail, 16384000ull * 1024);
  auto c = sys->cpuTimes();
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.idle, 820u);
  EXPECT_EQ(c.total, 981u);
}

TEST(GpuLinux, EngineSharesAndVideoMemoryFromFdinfo) {
  Tree t;
  int64_t now = 1'000'000'000;
  auto sys = newLinuxGpuSystem(t.root / "sys", t.root / "proc", [&] { return now; });
  fs::create_directories(t.root / "sys/class/drm");  // the DRM core is loaded
  auto client = [&](int pid, int fd, uint64_t gfx, uint64_t vramKiB) {
    t.put("proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd),
          "pos:\t0\ndrm-driver:\tamdgpu\ndrm-pdev:\t0000:03:00.0\ndrm-client-id:\t" + std::to_string(pid * 10) +
              "\ndrm-engine-gfx:\t" + std::to_string(gfx) + " ns\ndrm-engine-dma:\t0 ns\ndrm-memory-vram:\t" +
              std::to_string(vramKiB) + " KiB\n");
  };
  t.link(42, 5, "/dev/dri/renderD128");
  t.link(42, 6, "/dev/dri/card1");
  client(42, 5, 0, 2048);
  client(42, 6, 0, 2048);  // the same client through a second descriptor
  t.link(43, 1, "/home/u/file.txt");
  t.put("proc/43/fdinfo/1", "pos:\t0\nflags:\t02\n");  // not a DRM file
  EXPECT_TRUE(sys->engineSamples().empty());            // the first call is the base
  now += 500'000'000;
  client(42, 5, 250'000'000, 2048);
  client(42, 6, 250'000'000, 2048);
  auto e = sys->engineSamples();
  double gfx = -1;
  for (auto& s : e)
    if (s.engine == "3D") {
      gfx = s.pct;
      EXPECT_EQ(s.pid, 42u);
      EXPECT_EQ(s.adapter, "0000:03:00.0");
    }
  EXPECT_DOUBLE_EQ(gfx, 50);
  auto m = sys->processMemory();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].vram, 2048ull << 10);
  t.put("proc/42/stat", "42 (my game) S 17 42 42 0");
  EXPECT_EQ(sys->parentPID(42), 17u);
  t.put("proc/42/comm", "my game\n");
  EXPECT_EQ(sys->processPath(42), "my game");
  EXPECT_EQ(sys->processPath(99), "");
}

TEST(GpuLinux, WithoutTheDrmCoreNoProcessIsScanned) {
  Tree t;
  auto sys = newLinuxGpuSystem(t.root / "sys", t.root / "proc");
  t.link(42, 5, "/dev/dri/renderD128");
  t.put("proc/42/fdinfo/5", "drm-driver:\tamdgpu\ndrm-pdev:\t0000:03:00.0\ndrm-memory-vram:\t2048 KiB\n");
  EXPECT_TRUE(sys->processMemory().empty());
  fs::create_directories(t.root / "sys/class/drm");
  EXPECT_EQ(sys->processMemory().size(), 1u) << "the same file counts once the DRM core is there";
}

TEST(GpuLinux, DriverEventsFromTheKernelLog) {
  auto ev = parseKernelLog(
      R"({"__REALTIME_TIMESTAMP":"1765700460000000","MESSAGE":"NVRM: Xid (PCI:0000:01:00): 79, pid=123, GPU has fallen off the bus."})"
      "\n"
      R"({"__REALTIME_TIMESTAMP":"1765700470000000","MESSAGE":"amdgpu 0000:03:00.0: amdgpu: ring gfx_0.0.0 timeout, signaled seq=1"})"
      "\n"
      R"({"__REALTIME_TIMESTAMP":"1765700480000000","MESSAGE":"usb 1-1: new device"})"
      "\nnot json\n");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].driver, "nvidia");
  EXPECT_EQ(ev[0].id, 79);
  EXPECT_EQ(ev[0].slot, "0000:01:00.0") << "the card the Xid names";
  EXPECT_EQ(ev[1].driver, "amdgpu");
  EXPECT_EQ(ev[1].slot, "0000:03:00.0");
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(ev[1].at.time_since_epoch()).count(), 1765700470);
}

// An Xid names its card as domain:bus:device, with or without "PCI:", the function left out (the
// card's own is 0); a device part of another form names no card.
TEST(GpuLinux, XidLinesNameTheirCard) {
  struct Case {
    std::string message, slot;
  } cases[] = {
      {"NVRM: Xid (PCI:0000:02:00): 13, pid=7, Graphics Exception", "0000:02:00.0"},
      {"NVRM: Xid (0000:0a:00): 31, pid=7", "0000:0a:00.0"},
      {"NVRM: Xid (PCI:0000:2:00): 31", ""},
      {"NVRM: Xid (GPU-0): 31", ""},
  };
  for (auto& c : cases) {
    nlohmann::json line = {{"__REALTIME_TIMESTAMP", "1765700460000000"}, {"MESSAGE", c.message}};
    auto ev = parseKernelLog(line.dump() + "\n");
    ASSERT_EQ(ev.size(), 1u) << c.message;
    EXPECT_EQ(ev[0].slot, c.slot) << c.message;
  }
}

// The journal is outside text: a message of a MiB is read in one pass, and each kind of
// event is still told apart.
TEST(GpuLinux, DriverMessagesOfAnyLength) {
  const std::string mib(1 << 20, 'a');
  struct Case {
    const char* what;
    std::string message;
    std::string driver;  // empty: no event
    int id;
  } cases[] = {
      {"an Xid after a MiB", mib + " NVRM: Xid (PCI:0000:01:00): 13, Graphics Exception", "nvidia", 13},
      {"an Xid whose device part is a MiB", "NVRM: Xid (" + mib + "): 31, pid=7", "nvidia", 31},
      {"an Xid head without its number", "NVRM: Xid (" + mib + ") 31", "", 0},
      {"a MiB of Xid heads", [] {
         std::string s;
         while (s.size() < (1 << 20)) s += "NVRM: Xid (";
         return s;
       }(), "", 0},
      {"a MiB of Xid heads that share one bracket", [] {
         std::string s;
         while (s.size() < (1 << 20)) s += "NVRM: Xid (";
         return s + ") 43";
       }(), "", 0},
      {"a ring time-out a MiB after the driver's name", "amdgpu " + mib + " ring gfx_0.0.0 timeout", "amdgpu", 1},
      {"a ring with two words is no time-out", "amdgpu: ring gfx 0 timeout", "", 0},
      {"a reset", "amdgpu 0000:03:00.0: amdgpu: GPU reset begin!", "amdgpu", 2},
      {"a page fault", "amdgpu 0000:03:00.0: amdgpu: [gfxhub] page fault (src_id:0)", "amdgpu", 3},
      {"a protection fault", "amdgpu: VM_L2_PROTECTION_FAULT_STATUS:0x00000000", "amdgpu", 3},
      {"a time-out wins over a reset told before it", "amdgpu: GPU reset\namdgpu: ring sdma0 timeout", "amdgpu", 1},
      {"the event must follow the driver's name", "ring sdma0 timeout amdgpu", "", 0},
      {"on the same line", "amdgpu: x\nring sdma0 timeout", "", 0},
  };
  for (auto& c : cases) {
    json line = {{"__REALTIME_TIMESTAMP", "1765700460000000"}, {"MESSAGE", c.message}};
    auto ev = parseKernelLog(line.dump() + "\n");
    if (c.driver.empty()) {
      EXPECT_TRUE(ev.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(ev.size(), 1u) << c.what;
    EXPECT_EQ(ev[0].driver, c.driver) << c.what;
    EXPECT_EQ(ev[0].id, c.id) << c.what;
  }
}

// A stamp a time point cannot hold, or one that is no number, is a line that does not read.
TEST(GpuLinux, DriverEventsWithAStampOutsideTheTimeTypeAreNotRead) {
  struct Case {
    const char* stamp;
    bool read;
  } cases[] = {{"1765700460000000", true},     {"9223372036854775", true},  {"9223372036854776", false},
               {"18446744073709551615", false}, {"-1", false},               {"1765700460000000x", false}};
  for (auto& c : cases) {
    json line = {{"__REALTIME_TIMESTAMP", c.stamp}, {"MESSAGE", "NVRM: Xid (PCI:0000:01:00): 79, pid=123"}};
    auto ev = parseKernelLog(line.dump() + "\n");
    ASSERT_EQ(ev.size(), c.read ? 1u : 0u) << c.stamp;
    if (c.read) EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(ev[0].at.time_since_epoch()).count(), std::stoll(c.stamp));
  }
}

// The slot of the device a driver line names, so a machine's two Radeons are told apart.
TEST(GpuLinux, DriverEventsKeepTheSlotTheLineNames) {
  struct Case {
    const char* what;
    std::string message, slot;
  } cases[] = {
      {"the device's prefix", "amdgpu 0000:03:00.0: amdgpu: GPU reset begin!", "0000:03:00.0"},
      {"the DRM prefix", "amdgpu 0000:c1:00.0: [drm] *ERROR* ring gfx_0.0.0 timeout, signaled seq=4", "0000:c1:00.0"},
      {"an integrated GPU's page fault", "amdgpu 0000:0c:00.0: amdgpu: [gfxhub] page fault (src_id:0 ring:24)",
       "0000:0c:00.0"},
      {"an old DRM line names none", "[drm:amdgpu_job_timedout [amdgpu]] *ERROR* ring sdma0 timeout, signaled seq=9", ""},
      {"the driver alone", "amdgpu: VM_L2_PROTECTION_FAULT_STATUS:0x00000000", ""},
      {"a cut address is none", "amdgpu 0000:03:00: amdgpu: GPU reset begin!", ""},
      {"an address without its colon is none", "amdgpu 0000:03:00.0 amdgpu: GPU reset begin!", ""},
      {"not hexadecimal", "amdgpu 0000:0g:00.0: amdgpu: GPU reset begin!", ""},
  };
  for (auto& c : cases) {
    json line = {{"__REALTIME_TIMESTAMP", "1765700460000000"}, {"MESSAGE", c.message}};
    auto ev = parseKernelLog(line.dump() + "\n");
    ASSERT_EQ(ev.size(), 1u) << c.what;
    EXPECT_EQ(ev[0].driver, "amdgpu") << c.what;
    EXPECT_EQ(ev[0].slot, c.slot) << c.what;
  }
}

// Consumer Radeon cards have no product_name: the PCI id database names them. NVIDIA's driver
// names its cards in its own folder, a card the database does not know yet too.
TEST(GpuLinux, CardNamesFromTheDriverOrThePciIdDatabase) {
  Tree t;
  t.put("ids", "# comment\n"
               "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
               "\t744c  Navi 31 [Radeon RX 7900 XT/7900 XTX/7900 GRE/7900M]\n"
               "\t\t1002 0e3b  Radeon RX 7900 XTX\n"
               "\t7480  Navi 33 [Radeon RX 7600/7600 XT/7600M XT/7700S / Pro W7600]\n"
               "10de  NVIDIA Corporation\n"
               "\t2684  AD102 [GeForce RTX 4090]\n"
               "\t2685  AD102 without brackets\n"
               "C 00  Unclassified device\n");
  struct Card {
    std::string vendor, device, product, want, nvidiaModel = "";
  };
  std::vector<Card> cards = {{"0x1002", "0x744c", "", "AMD Radeon RX 7900 XT/7900 XTX/7900 GRE/7900M"},
                             {"0x1002", "0x744c", "AMD Radeon PRO W7900", "AMD Radeon PRO W7900"},  // the driver's own
                             {"0x10de", "0x2684", "", "NVIDIA GeForce RTX 4090"},
                             {"0x10de", "0x2685", "", "NVIDIA AD102 without brackets"},
                             {"0x1002", "0x1234", "", ""},  // unknown device
                             {"0x8086", "0x744c", "", ""},  // another vendor's id of the same number
                             {"0x10de", "0x2b85", "", "NVIDIA GeForce RTX 5090", "NVIDIA GeForce RTX 5090"},
                             {"0x10de", "0x2684", "", "NVIDIA GeForce RTX 4090 D", "NVIDIA GeForce RTX 4090 D"},
                             {"0x10de", "0x2684", "", "NVIDIA GeForce RTX 4090", "Graphics Device"},
                             {"0x10de", "0x2b85", "", "Graphics Device", "Graphics Device"}};
  for (size_t i = 0; i < cards.size(); ++i) {
    std::string dev = "sys/class/drm/card" + std::to_string(i) + "/device/";
    t.put(dev + "vendor", cards[i].vendor + "\n");
    t.put(dev + "device", cards[i].device + "\n");
    if (!cards[i].product.empty()) t.put(dev + "product_name", cards[i].product + "\n");
    if (cards[i].nvidiaModel.empty()) continue;
    std::string slot = "0000:0" + std::to_string(i) + ":00.0";
    t.put(dev + "uevent", "DRIVER=nvidia\nPCI_SLOT_NAME=" + slot + "\n");
    t.put(dev + "driver_name", "nvidia\n");
    t.put("proc/driver/nvidia/gpus/" + slot + "/information",
          "Model: \t\t " + cards[i].nvidiaModel + "\nIRQ:   \t\t 186\nBus Location: \t " + slot + "\n");
  }
  auto sys = newLinuxGpuSystem(t.root / "sys", t.root / "proc", {}, {t.root / "missing", t.root / "ids"});
  auto got = sys->adapters();
  ASSERT_EQ(got.size(), cards.size());
  for (size_t i = 0; i < cards.size(); ++i) EXPECT_EQ(got[i].name, cards[i].want) << i;
}

// The watch reads fdinfo only of descriptors that are DRM files, whatever else a process holds
// (an editor's inotify descriptor can have megabytes of fdinfo), and one pass scans once: the
// memory figures come from the scan of the engine sample just taken.
TEST(GpuLinux, OnlyDrmDescriptorsAreReadAndOncePerPass) {
  Tree t;
  int64_t now = 1'000'000'000;
  auto sys = newLinuxGpuSystem(t.root / "sys", t.root / "proc", [&] { return now; });
  fs::create_directories(t.root / "sys/class/drm");
  auto fd = [&](int pid, int n, const std::string& to, const std::string& info) {
    fs::path link = t.root / "proc" / std::to_string(pid) / "fd" / std::to_string(n);
    fs::create_directories(link.parent_path());
    fs::remove(link);
    fs::create_symlink(to, link);
    t.put("proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(n), info);
  };
  auto drm = [](uint64_t vramKiB) {
    return "pos:\t0\ndrm-driver:\tamdgpu\ndrm-pdev:\t0000:03:00.0\ndrm-client-id:\t7\ndrm-engine-gfx:\t0 ns\n"
           "drm-memory-vram:\t" + std::to_string(vramKiB) + " KiB\n";
  };
  // a pass that found no DRM client serves its memory figures from that scan too
  sys->engineSamples();
  fd(42, 5, "/dev/dri/renderD128", drm(2048));
  EXPECT_TRUE(sys->processMemory().empty()) << "scanned twice in one pass";
  now += 2'000'000'000;
  // what other descriptors' fdinfo holds is never read, whatever it says
  std::string watches = "pos:\t0\nflags:\t00\n" + drm(999) + std::string(1 << 20, 'w') + "\n";
  fd(50, 3, "anon_inode:inotify", watches);
  fd(50, 4, "/home/u/notes.txt", drm(999));
  fd(51, 9, "socket:[12345]", drm(999));
  sys->engineSamples();
  auto m = sys->processMemory();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].pid, 42u);
  EXPECT_EQ(m[0].vram, 2048ull << 10);
  // the same pass: the memory of the scan just made
  fd(42, 5, "/dev/dri/renderD128", drm(4096));
  m = sys->processMemory();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].vram, 2048ull << 10);
  // the next pass scans again
  now += 2'000'000'000;
  sys->engineSamples();
  m = sys->processMemory();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].vram, 4096ull << 10);
}

// A Wine or Proton game's program is Wine's loader: the game is named by its argv[0] (a Windows
// path, its last part) or, failing that, the process name.
TEST(GpuLinux, AWineGameIsNamedAsTheGame) {
  Tree t;
  auto sys = newLinuxGpuSystem(t.root / "sys", t.root / "proc");
  auto proc = [&](int pid, const std::string& exe, const std::string& cmdline, const std::string& comm) {
    fs::path base = t.root / "proc" / std::to_string(pid);
    fs::create_directories(base);
    fs::create_symlink(exe, base / "exe");
    t.put("proc/" + std::to_string(pid) + "/cmdline", cmdline);
    t.put("proc/" + std::to_string(pid) + "/comm", comm + "\n");
  };
  using namespace std::string_literals;
  proc(10, "/usr/lib/wine/wine64-preloader", "Z:\\home\\u\\Games\\Witcher 3\\bin\\x64\\witcher3.exe\0--fullscreen\0"s,
       "witcher3.exe");
  proc(11, "/home/u/.steam/steam/steamapps/common/Proton 9.0 (Beta)/files/bin/wine64-preloader",
       "C:\\Program Files\\Cyberpunk 2077\\bin\\x64\\Cyberpunk2077.exe\0"s, "Cyberpunk2077.e");
  proc(12, "/usr/bin/wine-preloader", "", "EldenRing.exe");  // argv[0] gone: the process name
  proc(13, "/opt/wine-staging/bin/wine64", "/home/u/Games/setup.exe\0"s, "setup.exe");
  proc(14, "/home/u/.steam/steam/steamapps/common/Half-Life 2/hl2_linux", "./hl2_linux\0-game\0hl2\0"s, "hl2_linux");
  proc(15, "/usr/lib/wine/wine64-preloader", "/usr/lib/wine/wine64-preloader\0"s, "wine64-preloader");
  EXPECT_EQ(sys->processPath(10), "witcher3.exe");
  EXPECT_EQ(sys->processPath(11), "Cyberpunk2077.exe");
  EXPECT_EQ(sys->processPath(12), "EldenRing.exe");
  EXPECT_EQ(sys->processPath(13), "setup.exe");
  EXPECT_EQ(sys->processPath(14), "/home/u/.steam/steam/steamapps/common/Half-Life 2/hl2_linux") << "a native game";
  EXPECT_EQ(sys->processPath(15), "/usr/lib/wine/wine64-preloader") << "nothing names a game";
}

namespace {
// A Radeon as the kernel lays it out: the slot's root port, the card's own switch (its upstream
// and downstream ports, bridges of AMD's) and the GPU function behind them, found from class/drm.
struct RadeonInSlot : Tree {
  std::string gpu = "sys/devices/pci0000:00/0000:00:01.1/0000:01:00.0/0000:02:00.0/0000:03:00.0";
  void port(const std::string& dir, const std::string& vendor, const std::string& cls, int width, int maxWidth) {
    put(dir + "/vendor", vendor + "\n");
    put(dir + "/class", cls + "\n");
    put(dir + "/current_link_speed", "16.0 GT/s PCIe\n");
    put(dir + "/max_link_speed", "16.0 GT/s PCIe\n");
    put(dir + "/current_link_width", std::to_string(width) + "\n");
    put(dir + "/max_link_width", std::to_string(maxWidth) + "\n");
  }
  explicit RadeonInSlot(int slotWidth) {
    std::string rootPort = "sys/devices/pci0000:00/0000:00:01.1", up = rootPort + "/0000:01:00.0",
                down = up + "/0000:02:00.0";
    port(rootPort, "0x1022", "0x060400", slotWidth, 16);
    port(up, "0x1002", "0x060400", slotWidth, 16);
    port(down, "0x1002", "0x060400", 16, 16);
    port(gpu, "0x1002", "0x030000", 16, 16);
    put(gpu + "/device", "0x744c\n");
    put(gpu + "/uevent", "DRIVER=amdgpu\nPCI_SLOT_NAME=0000:03:00.0\n");
    put(gpu + "/pp_dpm_mclk", "0: 456Mhz\n1: 1249Mhz *\n");
    fs::create_directories(root / gpu / "drm/card0");
    fs::create_directories(root / "sys/class/drm");
    fs::create_symlink(root / gpu / "drm/card0", root / "sys/class/drm/card0");
    fs::create_symlink("../../../0000:03:00.0", root / gpu / "drm/card0/device");
  }
  void sensor(int n, const std::string& label, int c, int crit, int emergency) {
    std::string h = gpu + "/hwmon/hwmon3/temp" + std::to_string(n) + "_";
    if (!label.empty()) put(h + "label", label + "\n");
    put(h + "input", std::to_string(c * 1000) + "\n");
    put(h + "crit", std::to_string(crit * 1000) + "\n");
    put(h + "emergency", std::to_string(emergency * 1000) + "\n");
  }
};
}  // namespace

// The link a Radeon's GPU function reports is the one inside the card's own switch; the slot's is
// at the switch's upstream port.
TEST(GpuLinux, ARadeonsLinkIsReadAtTheSlotPastTheCardsOwnSwitch) {
  for (int slot : {8, 16}) {
    RadeonInSlot t(slot);
    auto sys = newLinuxGpuSystem(t.root / "sys", t.root / "proc");
    auto s = sys->sensors("0000:03:00.0");
    EXPECT_EQ(s.pcieWidth, slot);
    EXPECT_EQ(s.pcieMaxWidth, 16);
    EXPECT_EQ(s.pcieGen, 4);
    EXPECT_EQ(s.pcieMaxGen, 4);
  }
  // a card without a switch of its own, straight in the root port: its own link
  Tree t;
  std::string gpu = "sys/devices/pci0000:00/0000:00:01.1/0000:01:00.0";
  t.put("sys/devices/pci0000:00/0000:00:01.1/vendor", "0x1022\n");
  t.put("sys/devices/pci0000:00/0000:00:01.1/class", "0x060400\n");
  t.put("sys/devices/pci0000:00/0000:00:01.1/current_link_width", "16\n");
  t.put(gpu + "/vendor", "0x1002\n");
  t.put(gpu + "/uevent", "PCI_SLOT_NAME=0000:01:00.0\n");
  t.put(gpu + "/current_link_width", "4\n");
  t.put(gpu + "/max_link_width", "16\n");
  fs::create_directories(t.root / gpu / "drm/card1");
  fs::create_directories(t.root / "sys/class/drm");
  fs::create_symlink(t.root / gpu / "drm/card1", t.root / "sys/class/drm/card1");
  fs::create_symlink("../../../0000:01:00.0", t.root / gpu / "drm/card1/device");
  auto s = newLinuxGpuSystem(t.root / "sys", t.root / "proc")->sensors("0000:01:00.0");
  EXPECT_EQ(s.pcieWidth, 4);
  EXPECT_EQ(s.pcieMaxWidth, 16);
}

// amdgpu's hwmon has the edge, the hot spot and the memory, each named by its label and with its
// own limits; the edge reads cool while the hot spot is at its limit.
TEST(GpuLinux, ARadeonsSensorsAreReadByTheirLabels) {
  RadeonInSlot t(16);
  t.sensor(1, "edge", 70, 100, 105);
  t.sensor(2, "junction", 110, 110, 115);
  t.sensor(3, "mem", 84, 100, 105);
  auto s = newLinuxGpuSystem(t.root / "sys", t.root / "proc")->sensors("0000:03:00.0");
  EXPECT_DOUBLE_EQ(s.tempC, 70);
  EXPECT_DOUBLE_EQ(s.tempWarnC, 100);
  EXPECT_DOUBLE_EQ(s.tempMaxC, 105);
  EXPECT_DOUBLE_EQ(s.junction.c, 110);
  EXPECT_DOUBLE_EQ(s.junction.warnC, 110);
  EXPECT_DOUBLE_EQ(s.junction.maxC, 115);
  EXPECT_DOUBLE_EQ(s.vram.c, 84);
  EXPECT_DOUBLE_EQ(s.vram.maxC, 105);
  // an older card with one unnamed sensor: it is the edge one
  RadeonInSlot old(16);
  old.sensor(1, "", 65, 94, 0);
  auto o = newLinuxGpuSystem(old.root / "sys", old.root / "proc")->sensors("0000:03:00.0");
  EXPECT_DOUBLE_EQ(o.tempC, 65);
  EXPECT_DOUBLE_EQ(o.tempWarnC, 94);
  EXPECT_DOUBLE_EQ(o.junction.c, 0);
  EXPECT_DOUBLE_EQ(o.vram.c, 0);
}
