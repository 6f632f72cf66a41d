#include <gtest/gtest.h>

#include "core/catalog.hpp"
#include "hardware/hardware.hpp"
#include "hardware/tune.hpp"
#include "support/rig.hpp"
#include "support/faketools.hpp"

using namespace tavro;

TEST(Detect, NvidiaSmiShapes) {
  struct Case {
    std::string shape, name, driver;
    int64_t mem;
  };
  for (auto c : {Case{"rtx4090", "NVIDIA GeForce RTX 4090", "581.29", 24564},
                 // a warning the tool prints before its rows
                 Case{"inforom-warning", "NVIDIA GeForce RTX 4090", "581.29", 24564},
                 Case{"two-cards", "NVIDIA GeForce RTX 3090", "580.76.05", 24576},  // the most memory
                 Case{"old-driver", "NVIDIA GeForce RTX 2080 Ti", "576.88", 11264}}) {
    hwtest::FakeTools tools(c.shape);
    auto g = nvidiaGPU();
    ASSERT_TRUE(g.ok()) << c.shape << ": " << g.err.message();
    EXPECT_EQ(g.value.Name, c.name);
    EXPECT_EQ(g.value.MemoryMB, c.mem);
    EXPECT_EQ(g.value.DriverVersion, c.driver);
    EXPECT_EQ(g.value.Vendor, "nvidia");
    EXPECT_EQ(g.value.LUID, "");
    EXPECT_NE(tools.calls().find("--query-gpu=name,memory.total,driver_version --format=csv,noheader,nounits"),
              std::string::npos);
  }
}

// A slow card first on the bus and a large one second: the tuning is for the large one, and
// ComfyUI is given that same card by its index in bus order, not CUDA's fastest-first default.
TEST(Detect, TwoNvidiaCardsTheTierAndComfyUIsCardAreOne) {
  hwtest::Rig r;
  Catalog cat = r.catalog();
  struct Case {
    std::string shape;
    int index, cards;
    std::string tier;
  };
  // a card whose memory reads [N/A] is still a card of the bus: the index of the large one counts it
  for (auto c : {Case{"two-cards-slow-first", 1, 2, "24gb"}, Case{"rtx4090", 0, 1, "4090"},
                 Case{"two-cards-one-unread", 2, 3, "24gb"}}) {
    hwtest::FakeTools tools(c.shape);
    auto g = nvidiaGPU();
    ASSERT_TRUE(g.ok()) << c.shape << ": " << g.err.message();
    EXPECT_EQ(g.value.CudaIndex, c.index) << c.shape;
    EXPECT_EQ(g.value.NvidiaCards, c.cards) << c.shape;
    r.gpu.set(g.value);
    EXPECT_EQ(tuning(*r.app->config(), r.gpu.snapshot(), 65536, cat).Tier, c.tier) << c.shape;
    EXPECT_EQ(r.gpu.snapshot().cudaIndex, c.index);
  }
}

TEST(Detect, FallsBackToTheSystemAdaptersAndFailsClearly) {
  hwtest::Rig r;
  {
    hwtest::FakeTools tools("one-field");
    auto g = nvidiaGPU();
    EXPECT_EQ(g.err.message(), "nvidia-smi: непонятный ответ \"NVIDIA GeForce RTX 4060 Laptop GPU\"");
  }
  hwtest::FakeTools none("");
  // no card at all: the one clear error, not nvidia-smi's
  auto g = detectGPU(*r.app->gpuSys);
  EXPECT_EQ(g.err.message(), "не найдена видеокарта NVIDIA или AMD Radeon с драйвером");
  // an Intel adapter only
  r.machine.cards = {{"0000:00:02.0", 0x8086, 0xa780, "Intel Arc", "i915", "", 0, 0, -1}};
  EXPECT_FALSE(detectGPU(*r.app->gpuSys).ok());
  // the sysfs fixture: the supported Radeon beats the integrated one
  auto sys = platform::newLinuxGpuSystem(hwtest::fixture("sys-amd"), "/nonexistent");
  r.app->gpuSys = sys.get();
  g = detectGPU(*r.app->gpuSys);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g.value.Name, "AMD Radeon RX 7900 XTX");
  EXPECT_EQ(g.value.Vendor, "amd");
  EXPECT_EQ(g.value.MemoryMB, 24560);
  EXPECT_EQ(g.value.LUID, "0000:03:00.0");
  EXPECT_EQ(g.value.DriverVersion, "");  // the module version is no Adrenalin version
  EXPECT_TRUE(g.value.check().ok());
  r.gpu.set(g.value);
  EXPECT_EQ(r.gpu.snapshot().vendor, "amd");
  EXPECT_EQ(r.gpu.snapshot().luid, "0000:03:00.0");
  EXPECT_EQ(r.gpu.snapshot().vram, 24560);
}

// nvidia-smi can fail outright (a driver updated but not loaded yet, a wedged card) while the
// system still lists the card with NVIDIA's driver: its memory then comes from a name that fixes
// it, or is said to be unknown; a 4090 is never tuned as a 12 GB card and told "not detected".
TEST(Detect, WhenNvidiaSmiFailsTheMemoryComesFromTheCardsNameOrIsSaidUnknown) {
  hwtest::Rig r;
  Catalog cat = r.catalog();
  hwtest::FakeTools failing("");  // every nvidia-smi run fails
  struct Case {
    std::string name;
    int64_t mb;
    std::string tier;
  } cases[] = {
      {"NVIDIA GeForce RTX 4090", 24576, "4090"},
      {"NVIDIA GeForce RTX 5090", 32768, "4090"},
      {"NVIDIA GeForce RTX 4080 SUPER", 16384, "16gb"},
      {"NVIDIA GeForce RTX 4070 Ti", 12288, "12gb"},
      {"NVIDIA RTX A6000", 49152, "24gb"},
      {"NVIDIA GeForce RTX 3080 12GB", 12288, "12gb"},    // the size in the name
      {"NVIDIA GeForce RTX 4060 Ti 8GB", 8192, "8gb"},
      {"NVIDIA GeForce RTX 3060", 0, "12gb"},             // sold as 8 and 12 GB: unknown
      {"NVIDIA GeForce RTX 4090 Laptop GPU", 16384, "16gb"},
      {"NVIDIA GeForce RTX 5090 D", 32768, "4090"},
      {"NVIDIA GeForce RTX 3080 Laptop GPU", 0, "12gb"},  // sold with 8 and 16 GB
      {"NVIDIA 2B85", 0, "12gb"},                         // a card no table names
  };
  for (const Case& c : cases) {
    r.machine.cards = {{"0000:01:00.0", 0x10de, 0x2684, c.name, "nvidia", "580.95.05", 0, 0, -1}};
    auto g = detectGPU(*r.app->gpuSys);
    ASSERT_TRUE(g.ok()) << c.name << ": " << g.err.message();
    EXPECT_EQ(g.value.MemoryMB, c.mb) << c.name;
    EXPECT_NE(g.value.ToolError.find("nvidia-smi"), std::string::npos) << c.name << ": " << g.value.ToolError;
    EXPECT_TRUE(g.value.check().ok()) << c.name;  // NVIDIA's driver is loaded: the start goes on
    r.gpu.set(g.value);
    EXPECT_EQ(tuning(*r.app->config(), r.gpu.snapshot(), 65536, cat).Tier, c.tier) << c.name;
    auto choice = autoLLM(g.value.MemoryMB, 65536, cat, true);
    if (c.mb)
      EXPECT_EQ(choice.reason.rfind(std::to_string(c.mb / 1024) + " ГБ видеопамяти", 0), 0u) << choice.reason;
    else
      EXPECT_EQ(choice.reason.rfind("объём видеопамяти неизвестен → ", 0), 0u) << choice.reason;
  }
  // nothing found at all stays "not detected yet"
  EXPECT_EQ(autoLLM(0, 65536, cat).reason.rfind("видеокарта ещё не определена → ", 0), 0u);
}

TEST(Detect, PickRules) {
  auto ad = [](std::string vendor, uint32_t device, std::string name, int64_t mem) {
    regAdapter a;
    a.Vendor = vendor;
    a.DeviceID = device;
    a.Name = name;
    a.MemoryMB = mem;
    return a;
  };
  // usable beats memory
  auto g = pickSystemGPU({ad("amd", 0x744c, "AMD Radeon RX 7900 XTX", 24560), ad("amd", 0x73bf, "AMD Radeon RX 6900 XT", 32000)},
                         "");
  EXPECT_EQ(g->Name, "AMD Radeon RX 7900 XTX");
  g = pickSystemGPU({ad("amd", 0x73bf, "AMD Radeon RX 6900 XT", 32000), ad("amd", 0x747e, "AMD Radeon 747E", 16000)}, "");
  EXPECT_EQ(g->Name, "AMD Radeon 747E") << "the id decides, not the name";
  // two usable: more memory; equal memory: the first
  g = pickSystemGPU({ad("amd", 0x747e, "RX 7800 XT", 16000), ad("nvidia", 0x2704, "RTX 4080", 16000),
                     ad("amd", 0x744c, "RX 7900", 24000)},
                    "");
  EXPECT_EQ(g->Name, "RX 7900");
  g = pickSystemGPU({ad("amd", 0x747e, "RX 7800 XT", 16000), ad("nvidia", 0x2704, "RTX 4080", 16000)}, "");
  EXPECT_EQ(g->Name, "RX 7800 XT");
  g = pickSystemGPU({ad("amd", 0x747e, "RX 7800 XT", 16000), ad("nvidia", 0x2704, "RTX 4080", 16000)}, "nvidia");
  EXPECT_EQ(g->Name, "RTX 4080");
  EXPECT_FALSE(pickSystemGPU({}, "").has_value());
}

// Radeon cards as the kernel lists them, named as Debian 12's PCI id database names them, or
// not at all: the verdict follows the device id whatever the name.
TEST(Detect, RadeonSupportGoesByThePCIDeviceId) {
  struct Case {
    uint32_t device;
    std::string dbName;  // "" when the database lacks the device
    std::string shown;   // the card's name as detected
    bool supported;
  };
  const std::string refused =
      " не поддерживается: PyTorch для Radeon (ROCm) работает на RX 7700, 7800, 7900, 9060 XT и 9070. На этой "
      "видеокарте картинки и 3D не сделать";
  for (auto c : {
           Case{0x744c, "AMD Radeon RX 7900 XT/7900 XTX", "AMD Radeon RX 7900 XT/7900 XTX", true},
           Case{0x744c, "", "AMD Radeon RX 7900 XT/7900 XTX/7900 GRE", true},
           Case{0x747e, "", "AMD Radeon RX 7700 XT/7800 XT", true},
           Case{0x7550, "", "AMD Radeon RX 9070/9070 XT/9070 GRE", true},
           Case{0x7590, "", "AMD Radeon RX 9060 XT", true},
           Case{0x7551, "", "AMD Radeon AI PRO R9700", true},
           Case{0x7448, "", "AMD Radeon PRO W7900", true},
           Case{0x745e, "", "AMD Radeon PRO W7800", true},
           Case{0x7470, "", "AMD Radeon PRO W7700", true},
           // the RX 7600's chip, which the old database names after a 7700 laptop part
           Case{0x7480, "AMD Radeon RX 7700S/7600S", "AMD Radeon RX 7700S/7600S", false},
           Case{0x7480, "AMD Radeon RX 7600/7600 XT/7600M XT/7600S/7700S / PRO W7600",
                "AMD Radeon RX 7600/7600 XT/7600M XT/7600S/7700S / PRO W7600", false},
           Case{0x73bf, "AMD Radeon RX 6800/6800 XT / 6900 XT", "AMD Radeon RX 6800/6800 XT / 6900 XT", false},
           Case{0x164e, "", "AMD Radeon 164E", false},  // an integrated Radeon
       }) {
    hwtest::Rig r;
    hwtest::FakeTools none("");
    r.machine.cards = {{"0000:03:00.0", 0x1002, c.device, c.dbName, "amdgpu", "6.10.5", 16ull << 30, 0, -1}};
    auto g = detectGPU(*r.app->gpuSys);
    ASSERT_TRUE(g.ok()) << std::hex << c.device;
    EXPECT_EQ(g.value.Name, c.shown) << std::hex << c.device;
    EXPECT_EQ(g.value.DeviceID, c.device);
    EXPECT_EQ(g.value.usable(), c.supported) << std::hex << c.device;
    EXPECT_EQ(g.value.check().ok() ? "" : g.value.check().message(), c.supported ? "" : c.shown + refused)
        << std::hex << c.device;
  }
}

// A GeForce the kernel runs on nouveau (or on no driver) has no CUDA: the check says so
// before PyTorch downloads, and only NVIDIA's own driver with its version passes.
TEST(Detect, AnNvidiaCardWithoutNvidiasDriverFailsTheCheck) {
  hwtest::Rig r;
  hwtest::FakeTools none("");  // nvidia-smi is there only with NVIDIA's driver
  struct Case {
    std::string driver, version, err;
  };
  for (auto c : {Case{"nouveau", "", "NVIDIA GeForce RTX 4090 работает без драйвера NVIDIA (драйвер ядра: nouveau): для "
                                     "PyTorch cu130 нужен драйвер NVIDIA 580 или новее. Установите его и нажмите "
                                     "«Установить» ещё раз"},
                 Case{"", "", "NVIDIA GeForce RTX 4090 работает без драйвера NVIDIA (драйвер ядра: —): для PyTorch "
                              "cu130 нужен драйвер NVIDIA 580 или новее. Установите его и нажмите «Установить» ещё раз"},
                 Case{"nvidia", "",
                      "не удалось узнать версию драйвера NVIDIA: нужен 580 или новее (PyTorch cu130). Проверьте "
                      "драйвер (nvidia-smi) и нажмите «Установить» ещё раз"},
                 Case{"nvidia", "575.64.05",
                      "драйвер NVIDIA 575.64.05 слишком старый: нужен 580 или новее (PyTorch cu130). Обновите драйвер "
                      "и нажмите «Установить» ещё раз"},
                 Case{"nvidia", "580.65.06", ""}}) {
    r.machine.cards = {{"0000:01:00.0", 0x10de, 0x2684, "NVIDIA GeForce RTX 4090", c.driver, c.version, 0, 0, -1}};
    auto g = detectGPU(*r.app->gpuSys);
    ASSERT_TRUE(g.ok()) << c.driver;
    EXPECT_EQ(g.value.DriverVersion, c.version) << c.driver;
    EXPECT_EQ(g.value.check().ok() ? "" : g.value.check().message(), c.err) << c.driver;
  }
  // nouveau's own module version is never taken for NVIDIA's
  r.machine.cards = {{"0000:01:00.0", 0x10de, 0x2684, "NVIDIA GeForce RTX 4090", "nouveau", "1.3.1", 0, 0, -1}};
  EXPECT_EQ(detectGPU(*r.app->gpuSys).value.DriverVersion, "");
}

// A driver updated but not yet loaded: nvidia-smi answers "Driver/library version mismatch" and the
// system lists the card with the module still loaded, older than the library. A new driver is
// there already; what it takes is a restart of the PC, not another update.
TEST(Detect, ADriverUpdatedButNotLoadedAsksForARestart) {
  hwtest::Rig r;
  testutil::TempDir bin;
  testutil::put(bin.path / "nvidia-smi", "#!/bin/sh\necho 'Failed to initialize NVML: Driver/library version mismatch'\n"
                                         "echo 'NVML library version: 580.95'\nexit 18\n");
  std::filesystem::permissions(bin.path / "nvidia-smi", std::filesystem::perms::owner_all);
  testutil::ScopedEnv env;
  env.set("PATH", bin.path.string() + ":" + getenv("PATH"));
  for (std::string loaded : {"575.64.05", "580.65.06", ""}) {
    r.machine.cards = {{"0000:01:00.0", 0x10de, 0x2684, "NVIDIA GeForce RTX 4090", "nvidia", loaded, 0, 0, -1}};
    auto g = detectGPU(*r.app->gpuSys);
    ASSERT_TRUE(g.ok()) << loaded;
    EXPECT_EQ(g.value.check().ok() ? "" : g.value.check().message(),
              "драйвер NVIDIA обновлён, но ещё не загружен (Driver/library version mismatch): перезагрузите ПК и "
              "нажмите «Установить» ещё раз")
        << loaded;
  }
}

TEST(Detect, IdsAndDriverVersions) {
  EXPECT_EQ(pciIDs("PCI\\VEN_10DE&DEV_2684&SUBSYS_16F310DE"), std::make_pair(0x10DEu, 0x2684u));
  EXPECT_EQ(pciIDs("pci\\ven_1002"), std::make_pair(0x1002u, 0u));
  EXPECT_EQ(pciIDs("PCI\\VEN_10D"), std::make_pair(0u, 0u));
  EXPECT_EQ(pciIDs("PCI\\VEN_XYZW&DEV_1234"), std::make_pair(0u, 0x1234u));
  EXPECT_EQ(nvidiaDriver("32.0.15.8129"), "581.29");
  EXPECT_EQ(nvidiaDriver("31.0.15.3623"), "536.23");
  EXPECT_EQ(nvidiaDriver("32.0.15"), "32.0.15");
  EXPECT_EQ(nvidiaDriver("32.0.15.10000"), "32.0.15.10000");
}

TEST(Check, DriverAndModel) {
  struct Case {
    std::string vendor, name;
    uint32_t device;
    std::string driver, err;
  };
  for (auto c : {
           Case{"nvidia", "RTX", 0, "579.99", "драйвер NVIDIA 579.99 слишком старый: нужен 580 или новее (PyTorch cu130). "
                                              "Обновите драйвер и нажмите «Установить» ещё раз"},
           Case{"nvidia", "RTX", 0, "580.00", ""},
           Case{"nvidia", "RTX", 0, "abc",
                "не удалось узнать версию драйвера NVIDIA: нужен 580 или новее (PyTorch cu130). Проверьте драйвер "
                "(nvidia-smi) и нажмите «Установить» ещё раз"},
           Case{"amd", "AMD Radeon RX 7900 XTX", 0x744c, "26.2.1",
                "драйвер AMD Adrenalin 26.2.1 слишком старый: нужен 26.2.2 или новее (ROCm 7.2). Обновите драйвер и "
                "нажмите «Установить» ещё раз"},
           Case{"amd", "AMD Radeon RX 7900 XTX", 0x744c, "26.2.2", ""},
           Case{"amd", "AMD Radeon RX 7900 XTX", 0x744c, "26.10.0", ""},
           Case{"amd", "AMD Radeon RX 7900 XTX", 0x744c, "32.0.21025.1024", ""},
           Case{"amd", "AMD Radeon AI PRO R9700", 0x7551, "", ""},
           Case{"amd", "AMD Radeon RX 7600", 0x7480, "26.2.2",
                "AMD Radeon RX 7600 не поддерживается: PyTorch для Radeon (ROCm) работает на RX 7700, 7800, "
                "7900, 9060 XT и 9070. На этой видеокарте картинки и 3D не сделать"},
           Case{"intel", "Arc", 0xa780, "1.0", ""},
       }) {
    GPU g;
    g.Vendor = c.vendor;
    g.Name = c.name;
    g.DeviceID = c.device;
    g.DriverVersion = c.driver;
    if (c.vendor == "nvidia") g.KernelDriver = "nvidia";
    EXPECT_EQ(g.check().ok() ? "" : g.check().message(), c.err) << c.name << " " << c.driver;
  }
  EXPECT_FALSE(versionAtLeast("26.2", "26.2.2"));
  EXPECT_TRUE(versionAtLeast("26.2.2.5", "26.2.2"));
  EXPECT_TRUE(versionAtLeast(" 27 .0", "26.2.2"));
  EXPECT_TRUE(isAMD("AMD Radeon RX 7900"));
  EXPECT_TRUE(isAMD("radeon pro"));
  EXPECT_FALSE(isAMD("AMDX"));
}

TEST(Check, HardwareVerdict) {
  struct Case {
    int64_t vram, ram;
    std::string text;
    bool ok;
  };
  for (auto c : {Case{6144, 8192, "ниже минимума: видеопамять 6 ГБ при минимуме 8, оперативная память 8 ГБ при минимуме 16",
                      false},
                 Case{8188, 16384, "минимум выполнен", true}, Case{24564, 65536, "выше рекомендуемого", true},
                 Case{0, 0, "минимум выполнен", true}, Case{16384, 16384, "минимум выполнен", true},
                 Case{7599, 32768, "ниже минимума: видеопамять 7 ГБ при минимуме 8", false},
                 Case{15500, 31000, "выше рекомендуемого", true}}) {
    auto v = hardwareVerdict(c.vram, c.ram);
    EXPECT_EQ(v.text, c.text) << c.vram << "/" << c.ram;
    EXPECT_EQ(v.ok, c.ok);
  }
  auto rows = requirementsRows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1].K, "Видеокарта");
  EXPECT_NE(rows[1].V.find("580+\nили AMD"), std::string::npos);
}

TEST(AutoLLM, ChoiceForEachMemoryPair) {
  hwtest::Rig r;
  Catalog cat = r.catalog();
  ASSERT_EQ(cat.LLM.size(), 5u);
  ASSERT_EQ(cat.Tags.size(), 14u);
  struct Case {
    int64_t vram, ram;
    std::string id;
  };
  for (auto c : {Case{8188, 32768, "gemma4-e4b"}, Case{12282, 16304, "gemma4-12b"}, Case{16376, 32768, "gemma4-12b"},
                 Case{24564, 32768, "gemma4-26b"}, Case{24564, 16384, "gemma4-12b"}, Case{32607, 65536, "gemma4-31b"},
                 Case{32607, 32768, "gemma4-26b"}, Case{0, 8192, "gemma4-e4b"}, Case{0, 32768, "gemma4-12b"},
                 Case{24564, 0, "gemma4-12b"}, Case{10240, 15360, "gemma4-12b"}, Case{10239, 65536, "gemma4-e4b"}}) {
    auto a = autoLLM(c.vram, c.ram, cat);
    ASSERT_TRUE(a.entry) << c.vram;
    EXPECT_EQ(a.entry->ID, c.id) << c.vram << "/" << c.ram;
  }
  EXPECT_EQ(autoLLM(0, 32768, cat).reason, "видеокарта ещё не определена → Gemma 4 12B abliterated");
  EXPECT_EQ(autoLLM(24564, 0, cat).reason, "24 ГБ видеопамяти, 0 ГБ оперативной → Gemma 4 12B abliterated");
  Catalog other;
  other.LLM = {{"x", "X", "x:1", 1, 1, false, "", "", false}, {"y", "Y", "y:1", 1, 1, false, "", "", false}};
  EXPECT_EQ(autoLLM(24564, 65536, other).entry->ID, "x");
  EXPECT_FALSE(autoLLM(24564, 65536, Catalog{}).entry.has_value());
  EXPECT_EQ(autoLLM(24564, 65536, Catalog{}).reason, "");
}

TEST(AutoLLM, LocalModelInForce) {
  hwtest::Rig r;
  r.machine.setRAM(32768);
  r.card(24564, "RTX 3090");
  for (auto v : {" Auto ", "AUTO", ""}) {
    r.set({{"LOCAL_MODEL", v}});
    EXPECT_EQ(r.localModel(), "huihui_ai/gemma-4-abliterated:26b") << v;
  }
  r.set({{"LOCAL_MODEL", "  qwen3:8b "}});
  EXPECT_EQ(r.localModel(), "qwen3:8b");
  // the name as Ollama lists it, which is the one the chat server offers
  for (auto [set, listed] : {std::pair{"qwen3", "qwen3:latest"}, std::pair{"library/qwen3", "qwen3:latest"},
                             std::pair{"registry.ollama.ai/library/qwen3:8b", "qwen3:8b"},
                             std::pair{"Qwen3:Latest", "Qwen3:latest"}, std::pair{"me/mine", "me/mine:latest"},
                             std::pair{" Library/qwen3 ", "qwen3:latest"},
                             std::pair{"hf.co/Org/Repo-GGUF:Q4_K_M", "hf.co/Org/Repo-GGUF:Q4_K_M"},
                             std::pair{"host.example:5000/me/mine", "host.example:5000/me/mine:latest"}}) {
    r.set({{"LOCAL_MODEL", set}});
    EXPECT_EQ(r.localModel(), listed) << set;
  }
  // Ollama lists a model in the letter case it was first pulled in: that spelling is the one offered
  std::vector<std::string> listed{"qwen3:latest", "hf.co/Org/Repo-GGUF:Q4_K_M"};
  for (auto [set, as] : {std::pair{"Qwen3", "qwen3:latest"}, std::pair{"hf.co/org/repo-gguf:q4_k_m", "hf.co/Org/Repo-GGUF:Q4_K_M"},
                         std::pair{"registry.ollama.ai/library/qwen3:latest", "qwen3:latest"},
                         std::pair{"Qwen3:4b", "Qwen3:4b"}})
    EXPECT_EQ(tavro::ollamaListedAs(set, listed), as) << set;
  // a catalog without local models, and a custom one appended
  r.set({{"LOCAL_MODEL", "auto"}});
  testutil::put(r.app->p.Catalog, R"({"tags":[],"llm":[]})");
  EXPECT_EQ(r.localModel(), "");
  testutil::put(customPath(r.app->p), R"({"llm":[{"id":"mine","name":"Mine","tag":"me/mine:1"}]})");
  EXPECT_EQ(r.localModel(), "me/mine:1");
  EXPECT_TRUE(r.catalog().LLM[0].Custom);
  // a broken shipped catalog is logged, the custom part still counts
  testutil::put(r.app->p.Catalog, "{broken");
  EXPECT_EQ(r.catalog().LLM.size(), 1u);
}

TEST(Catalog, EnglishLabelsFromTheTable) {
  hwtest::Rig r;
  hwtest::english(true);
  Catalog c = r.catalog();
  hwtest::english(false);
  EXPECT_EQ(c.Tags[0].Label, "Photo");
  EXPECT_EQ(c.Tags[11].Label, "3D");
  EXPECT_EQ(c.LLM[0].Tag, "huihui_ai/gemma-4-abliterated:e4b");
  EXPECT_TRUE(c.LLMByTag("huihui_ai/Qwen3.8-abliterated:27b") != nullptr);
  EXPECT_EQ(c.LLMByTag("huihui_ai/Qwen3.8-abliterated:27b")->VramGB, 21);
}
