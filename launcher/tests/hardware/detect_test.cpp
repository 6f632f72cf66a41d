#include <gtest/gtest.h>

#include "hardware/hardware.hpp"
#include "support/rig.hpp"
#include "support/faketools.hpp"

using namespace tavro;

TEST(Detect, NvidiaSmiShapes) {
  struct Case {
    std::string shape, name, driver;
    int64_t mem;
  };
  for (auto c : {Case{"rtx4090", "NVIDIA GeForce RTX 4090", "581.29", 24564},
                 Case{"two-cards", "NVIDIA GeForce RTX 3060", "580.76.05", 12288},  // first line wins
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

TEST(Detect, PickRules) {
  auto ad = [](std::string vendor, std::string name, int64_t mem) {
    regAdapter a;
    a.Vendor = vendor;
    a.Name = name;
    a.MemoryMB = mem;
    return a;
  };
  // usable beats memory
  auto g = pickSystemGPU({ad("amd", "AMD Radeon RX 7900 XTX", 24560), ad("amd", "AMD Radeon RX 6900 XT", 32000)}, "");
  EXPECT_EQ(g->Name, "AMD Radeon RX 7900 XTX");
  g = pickSystemGPU({ad("amd", "AMD Radeon RX 6900 XT", 32000), ad("amd", "AMD Radeon RX 7800 XT", 16000)}, "");
  EXPECT_EQ(g->Name, "AMD Radeon RX 7800 XT");
  // two usable: more memory; equal memory: the first
  g = pickSystemGPU({ad("amd", "RX 7800 XT", 16000), ad("nvidia", "RTX 4080", 16000), ad("amd", "RX 7900", 24000)},
                      "");
  EXPECT_EQ(g->Name, "RX 7900");
  g = pickSystemGPU({ad("amd", "RX 7800 XT", 16000), ad("nvidia", "RTX 4080", 16000)}, "");
  EXPECT_EQ(g->Name, "RX 7800 XT");
  g = pickSystemGPU({ad("amd", "RX 7800 XT", 16000), ad("nvidia", "RTX 4080", 16000)}, "nvidia");
  EXPECT_EQ(g->Name, "RTX 4080");
  EXPECT_FALSE(pickSystemGPU({}, "").has_value());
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
    std::string vendor, name, driver, err;
  };
  for (auto c : {
           Case{"nvidia", "RTX", "579.99", "драйвер NVIDIA 579.99 слишком старый: нужен 580 или новее (PyTorch cu130). "
                                           "Обновите драйвер и нажмите «Установить» ещё раз"},
           Case{"nvidia", "RTX", "580.00", ""},
           Case{"nvidia", "RTX", "", ""},
           Case{"nvidia", "RTX", "abc", ""},
           Case{"amd", "AMD Radeon RX 7900 XTX", "26.2.1",
                "драйвер AMD Adrenalin 26.2.1 слишком старый: нужен 26.2.2 или новее (ROCm 7.2). Обновите драйвер и "
                "нажмите «Установить» ещё раз"},
           Case{"amd", "AMD Radeon RX 7900 XTX", "26.2.2", ""},
           Case{"amd", "AMD Radeon RX 7900 XTX", "26.10.0", ""},
           Case{"amd", "AMD Radeon RX 7900 XTX", "32.0.21025.1024", ""},
           Case{"amd", "AMD Radeon AI PRO R9700", "", ""},
           Case{"amd", "AMD Radeon RX 7600", "26.2.2",
                "AMD Radeon RX 7600 не поддерживается: PyTorch для Radeon (ROCm) работает на RX 7700, 7800, "
                "7900, 9060 XT и 9070. На этой видеокарте картинки и 3D не сделать"},
           // names as the PCI id database gives them on Linux
           Case{"amd", "AMD Radeon RX 7900 XT/7900 XTX/7900 GRE/7900M", "", ""},
           Case{"amd", "AMD Radeon RX 9060 XT", "", ""},
           Case{"amd", "AMD Radeon RX 7600/7600 XT/7600M XT/7700S / Pro W7600", "",
                "AMD Radeon RX 7600/7600 XT/7600M XT/7700S / Pro W7600 не поддерживается: PyTorch для Radeon "
                "(ROCm) работает на RX 7700, 7800, 7900, 9060 XT и 9070. На этой видеокарте картинки и 3D не сделать"},
           Case{"intel", "Arc", "1.0", ""},
       }) {
    GPU g;
    g.Vendor = c.vendor;
    g.Name = c.name;
    g.DriverVersion = c.driver;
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
