#include "hardware/gpuhealth.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "hardware/gpuperf.hpp"
#include "hardware/live.hpp"

#include "support/rig.hpp"
#include "support/faketools.hpp"
#include "tavro/clock.hpp"
#include "tavro/strings.hpp"

using namespace tavro;
using namespace std::chrono;

namespace {
using Banks = std::optional<std::map<std::string, int64_t>>;
}

TEST(GpuHealth, SmiValuesAndBanks) {
  auto v = parseSmiCSV("a, b ,c\nx,y,z", {"f1", "f2", "f3"});
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value["f2"], "b");
  EXPECT_EQ(parseSmiCSV("", smiFields()).err.message(), "1 fields instead of 36: \"\"");
  auto b = parseBankHistogram(testutil::get(hwtest::fixture("rtx4090/query.txt")));
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)["Partial"], 5);
  EXPECT_EQ((*b)["Low"], 2);
  EXPECT_EQ(b->size(), 5u);
  EXPECT_FALSE(parseBankHistogram("Max : 3 bank"));
  // how a whole-number figure of the CSV reads
  EXPECT_EQ(tavro::toInt(tavro::trim(" 42 ")), 42);
  EXPECT_EQ(tavro::toInt(tavro::trim("[N/A]")), 0);
  EXPECT_EQ(tavro::toInt(tavro::trim("1.5")), 0);
}

// nvidia-smi's output is outside text: read line by line, whatever its length.
TEST(GpuHealth, TheBankHistogramIsReadFromOutputOfAnyLength) {
  const std::string mib(1 << 20, ' ');
  struct Case {
    const char* what;
    std::string output;
    std::map<std::string, int64_t> banks;
  } cases[] = {
      {"blanks of a MiB around the figures", "Bank Remap Availability Histogram\n" + mib + "Max" + mib + ":" + mib + "3" +
                                                  mib + "bank\n\tLow: 1 banks\n",
       {{"Max", 3}, {"Low", 1}}},
      {"a MiB line without a level, then one", "Bank Remap Availability Histogram\n" + std::string(1 << 20, 'M') +
                                                   "\n  High : 2 bank\n",
       {{"High", 2}}},
      {"a MiB of digits that is no bank count", "Bank Remap Availability Histogram\nNone : " + std::string(1 << 20, '9') +
                                                    "x\n",
       {}},
      {"only five levels are taken", "Bank Remap Availability Histogram\nMax: 1 bank\nHigh: 1 bank\nPartial: 1 bank\n"
                                     "Low: 1 bank\nNone: 1 bank\nMax: 9 bank\n",
       {{"Max", 1}, {"High", 1}, {"Partial", 1}, {"Low", 1}, {"None", 1}}},
      {"another word or no colon is no level", "Bank Remap Availability Histogram\nMaximum: 1 bank\nLow 2 bank\n", {}},
  };
  for (auto& c : cases) {
    auto b = parseBankHistogram(c.output);
    ASSERT_TRUE(b) << c.what;
    EXPECT_EQ(*b, c.banks) << c.what;
  }
}

TEST(GpuHealth, NvidiaVerdicts) {
  auto now = system_clock::now();
  struct Case {
    ValueMap values;
    Banks banks;
    std::string verdict;
    std::vector<std::string> findings;
  };
  std::string allClear = "Ошибок видеопамяти нет, ограничений частот нет.";
  std::string noneRead = "Карта не сообщает ни ошибок видеопамяти, ни ограничений частот: о них здесь судить нельзя.";
  std::string clocksOnly = "Ограничений частот нет. Счётчиков ошибок видеопамяти эта карта не даёт: её ошибки не видны.";
  std::string memoryOnly = "Ошибок видеопамяти нет. Ограничений частот карта не сообщает.";
  ValueMap geforce{{"ecc.mode.current", "[N/A]"}, {"ecc.errors.uncorrected.volatile.dram", "[N/A]"},
                   {"ecc.errors.uncorrected.aggregate.dram", "[N/A]"}, {"remapped_rows.correctable", "[N/A]"},
                   {"remapped_rows.uncorrectable", "[N/A]"}, {"remapped_rows.pending", "[N/A]"},
                   {"remapped_rows.failure", "[N/A]"}, {"clocks_event_reasons.hw_slowdown", "Not Active"},
                   {"clocks_event_reasons.sw_thermal_slowdown", "Not Active"}};
  ValueMap eccRead{{"ecc.mode.current", "Enabled"}, {"ecc.errors.uncorrected.volatile.dram", "0"},
                   {"remapped_rows.pending", "No"}, {"remapped_rows.failure", "No"},
                   {"clocks_event_reasons.hw_slowdown", "[N/A]"}};
  ValueMap bothRead = eccRead;
  bothRead["clocks_event_reasons.hw_slowdown"] = "Not Active";
  for (auto& c : std::vector<Case>{
           // a figure not read is no all-clear: each one is said only of what was read
           {{}, std::nullopt, "ok", {noneRead}},
           {geforce, std::nullopt, "ok", {clocksOnly}},
           // other spellings of a figure not read
           {{{"ecc.errors.uncorrected.volatile.dram", "N/A"}, {"remapped_rows.pending", " n/a "},
             {"remapped_rows.failure", "Not Supported"}, {"clocks_event_reasons.hw_slowdown", "Not Active"}},
            std::nullopt, "ok", {clocksOnly}},
           {eccRead, std::nullopt, "ok", {memoryOnly}},
           {bothRead, std::nullopt, "ok", {allClear}},
           {{{"clocks_event_reasons.hw_slowdown", "Not Active"}}, Banks{{{"Max", 8}}}, "ok", {allClear}},
           {{{"remapped_rows.failure", "Yes"}, {"ecc.errors.uncorrected.aggregate.dram", "3"}},
            std::nullopt,
            "bad",
            {"Переназначение строк видеопамяти не удалось: запасных строк не хватило. Память неисправна.",
             "За всё время — 3 неисправимых ошибок видеопамяти (ECC): память деградирует."}},
           {{}, Banks{{{"Low", 2}, {"Partial", 5}}}, "warn", {"У 2 банков видеопамяти запасных строк почти не осталось."}},
           {{}, Banks{{{"Partial", 5}}}, "ok", {"У 5 банков видеопамяти запасные строки частично израсходованы."}},
           {{{"ecc.mode.current", "Disabled"}},
            std::nullopt,
            "ok",
            {"ECC выключен: ошибки видеопамяти не видны и не исправляются. Включите его: nvidia-smi -e 1 и перезагрузка."}},
           {{{"temperature.gpu", "[N/A]"}}, std::nullopt, "ok", {noneRead}},
           // two counts whose sum is past the type: held at its top, the warning kept
           {{{"remapped_rows.uncorrectable", "9223372036854775807"}, {"remapped_rows.correctable", "1"}},
            std::nullopt,
            "warn",
            {"9223372036854775807 строк видеопамяти заменены запасными."}},
           {{{"temperature.gpu", "85"}, {"clocks_event_reasons.hw_slowdown", "Active"},
             {"clocks_event_reasons.sw_thermal_slowdown", "Active"}, {"pcie.link.width.current", "8"},
             {"pcie.link.width.max", "16"}},
            std::nullopt,
            "warn",
            {"Видеокарта сейчас сбрасывает частоты из-за перегрева или питания.", "Температура чипа 85 °C — горячо.",
             "Шина PCIe работает на x8 из x16: проверьте слот (линии могут делиться с M.2) и посадку карты."}},
       }) {
    auto [verdict, findings] = gpuVerdict(c.values, c.banks, DayMap{}, now);
    EXPECT_EQ(verdict, c.verdict);
    EXPECT_EQ(findings, c.findings);
  }
}

TEST(GpuHealth, AmdVerdicts) {
  auto now = system_clock::now();
  std::string allClear = "Ошибок драйвера нет, перегрева нет. Видеопамять Radeon без ECC: её ошибки не видны.";
  auto hotAt = [&](int t) { return "Температура чипа " + std::to_string(t) + " °C — горячо."; };
  struct Case {
    ValueMap v;
    int64_t weekEvents;
    std::string verdict;
    std::vector<std::string> findings;
    bool logRead = true;
  };
  std::string today;
  {
    std::time_t tt = system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    today = buf;
  }
  for (auto& c : std::vector<Case>{
           {{{"temperature.gpu", "95"}, {"temperature.max", "95"}, {"temperature.warning", "90"}},
            0,
            "bad",
            {"Температура 95 °C — на пределе карты (95 °C): она сбрасывает частоты."}},
           {{{"temperature.gpu", "91"}}, 0, "warn", {hotAt(91)}},
           {{{"temperature.gpu", "89"}}, 0, "ok", {allClear}},
           {{{"temperature.gpu", "84"}, {"temperature.warning", "83"}, {"temperature.max", "100"}}, 0, "warn", {hotAt(84)}},
           // no temperature read: no word of overheating, the note says why
           {{}, 0, "ok", {"Ошибок драйвера нет. Видеопамять Radeon без ECC: её ошибки не видны.",
                          "Система не сообщает температуру этой карты: обновите драйвер видеокарты."}},
           {{}, 0, "ok", {"Видеопамять Radeon без ECC: её ошибки не видны.",
                          "Система не сообщает температуру этой карты: обновите драйвер видеокарты."}, false},
           {{{"temperature.gpu", "60"}, {"pcie.link.width.current", "8"}, {"pcie.link.width.max", "16"}},
            3,
            "warn",
            {"Ошибок драйвера видеокарты в журнале ядра за 7 дней: 3.",
             "Шина PCIe работает на x8 из x16: проверьте слот (линии могут делиться с M.2) и посадку карты."}},
           // the hot spot and the memory, each against its own limits, while the edge reads cool
           {{{"temperature.gpu", "70"}, {"temperature.warning", "100"}, {"temperature.max", "105"},
             {"temperature.junction", "110"}, {"temperature.junction.warning", "110"},
             {"temperature.junction.max", "115"}},
            0,
            "warn",
            {"Температура горячей точки чипа 110 °C — горячо."}},
           {{{"temperature.gpu", "70"}, {"temperature.junction", "115"}, {"temperature.junction.max", "115"},
             {"temperature.memory", "100"}, {"temperature.memory.warning", "100"}, {"temperature.memory.max", "105"}},
            0,
            "bad",
            {"Температура горячей точки чипа 115 °C — на пределе карты (115 °C): она сбрасывает частоты.",
             "Температура видеопамяти 100 °C — горячо."}},
           // a hot spot of 95 °C is a working card's; without its limit it is not judged
           {{{"temperature.gpu", "70"}, {"temperature.junction", "95"}}, 0, "ok", {allClear}},
           // the kernel log could not be read: the all-clear claims nothing of the driver
           {{{"temperature.gpu", "60"}}, 0, "ok", {"Перегрева нет. Видеопамять Radeon без ECC: её ошибки не видны."}, false},
       }) {
    DayMap days;
    if (c.weekEvents) days[today] = c.weekEvents;
    days["2001-01-01"] = 9;  // too old to count
    days["garbage"] = 9;
    days["1000-01-01"] = 9;  // days past what a time point holds are no dates
    days["9999-12-31"] = 9;
    auto [verdict, findings] = gpuVerdictAMD(c.v, c.logRead ? std::optional(days) : std::nullopt, now);
    EXPECT_EQ(verdict, c.verdict) << c.logRead;
    EXPECT_EQ(findings, c.findings) << c.logRead;
  }
}

TEST(GpuHealth, DriverEventsGroupedByMinuteNewestFirst) {
  auto now = system_clock::now();
  auto t0 = floor<minutes>(now) - minutes(10);
  std::vector<platform::DriverEvent> ev = {
      {t0 - hours(24 * 31), "nvidia", 79, "NVRM: Xid 79, fell off the bus"},  // too old for the days
      {t0, "nvidia", 13, "NVRM: Xid 13"},
      {t0 + seconds(5), "nvidia", 13, "NVRM: Xid 13"},
      {t0 + seconds(70), "amdgpu", 1, "amdgpu: ring gfx timeout"},
      {t0 + seconds(80), "nvidia", 31, "  "},  // counts, but gets no row
  };
  auto [rows, days] = groupDriverEvents(ev, now, "nvidia");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ID, 13);
  EXPECT_EQ(rows[0].Count, 2);
  EXPECT_EQ(rows[1].ID, 79);
  int64_t total = 0;
  for (auto& [d, n] : days) total += n;
  EXPECT_EQ(total, 3);
  EXPECT_EQ(weekEvents(days, now), 3);
  // 80 groups: the newest 60
  std::vector<platform::DriverEvent> many;
  for (int i = 0; i < 80; ++i) many.push_back({t0 + minutes(i), "amdgpu", 1, "reset " + std::to_string(i)});
  auto [r2, d2] = groupDriverEvents(many, now + hours(2), "amd");
  ASSERT_EQ(r2.size(), 60u);
  EXPECT_EQ(r2[0].Text, "reset 79");
}

// An integrated Radeon's driver events are not the card's: only lines of the card's slot count,
// and a line that names no device counts only where the card is the one amdgpu device.
TEST(GpuHealth, AmdEventsOfTheCardsSlotOnly) {
  FakeClock clock(floor<minutes>(system_clock::now()));
  auto at = clock.now() - hours(1);
  const std::string card = "0000:03:00.0", igpu = "0000:0c:00.0";
  platform::FakeGpuSystem m;
  m.events = {{{at, "amdgpu", 2, "amdgpu 0000:03:00.0: amdgpu: GPU reset begin!", card},
               {at + minutes(1), "amdgpu", 3, "amdgpu 0000:0c:00.0: amdgpu: [gfxhub] page fault", igpu},
               {at + minutes(2), "amdgpu", 3, "amdgpu 0000:0c:00.0: amdgpu: [gfxhub] page fault", igpu},
               {at + minutes(3), "amdgpu", 1, "[drm:amdgpu_job_timedout [amdgpu]] *ERROR* ring sdma0 timeout", ""},
               {at + minutes(4), "nvidia", 79, "NVRM: Xid (PCI:0000:01:00): 79", ""}},
              {}};
  auto radeon = [](const std::string& slot, const std::string& driver) {
    platform::Adapter a;
    a.id = slot, a.vendorID = 0x1002, a.deviceID = 0x744c, a.driver = driver;
    return a;
  };
  struct Case {
    const char* what;
    std::string slot;
    std::vector<platform::Adapter> cards;
    int64_t week;
    std::vector<int64_t> ids;  // the rows, newest first
  } cases[] = {
      {"beside an integrated GPU", card, {radeon(igpu, "amdgpu"), radeon(card, "amdgpu")}, 1, {2}},
      {"the integrated GPU itself", igpu, {radeon(igpu, "amdgpu"), radeon(card, "amdgpu")}, 2, {3, 3}},
      {"alone: a line without a slot is its", card, {radeon(card, "amdgpu")}, 2, {1, 2}},
      {"the other one without the driver", card, {radeon(igpu, "vfio-pci"), radeon(card, "amdgpu")}, 2, {1, 2}},
      {"a card of no known slot: every line", "", {radeon(igpu, "amdgpu"), radeon(card, "amdgpu")}, 4, {1, 3, 3, 2}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    m.cards = c.cards;
    auto [rows, days] = driverEvents(m, clock, "amd", c.slot);
    EXPECT_EQ(weekEvents(days, clock.now()), c.week);
    std::vector<int64_t> ids;
    for (auto& r : rows.value_or(std::vector<gpuEvent>{})) ids.push_back(r.ID);
    EXPECT_EQ(ids, c.ids);
  }
  // the report asks for the detected card's
  hwtest::FakeTools tools("");
  hwtest::Rig r;
  r.app->clock = &clock;
  r.app->gpuSys = &m;
  m.cards = {radeon(igpu, "amdgpu"), radeon(card, "amdgpu")};
  r.gpu.set(CardInfo{24560, "AMD Radeon RX 7900 XTX", "amd", card});
  auto rep = buildGPUHealth(r.health());
  ASSERT_TRUE(rep->Events);
  ASSERT_EQ(rep->Events->size(), 1u);
  EXPECT_EQ(rep->Events->front().ID, 2);
}

// Each Xid names its card: with two NVIDIA cards the tuned one's report counts its own events, the
// card found by its place in bus order among the NVIDIA cards the system lists; with one card every
// NVIDIA line is its; where the place is not clear every line counts, as before.
TEST(GpuHealth, NvidiaEventsOfTheCardsSlotOnly) {
  FakeClock clock(floor<minutes>(system_clock::now()));
  auto at = clock.now() - hours(1);
  const std::string small = "0000:01:00.0", large = "0000:02:00.0";
  platform::FakeGpuSystem m;
  m.events = {{{at, "nvidia", 79, "NVRM: Xid (PCI:0000:01:00): 79, pid=1, GPU has fallen off the bus.", small},
               {at + minutes(1), "nvidia", 13, "NVRM: Xid (PCI:0000:02:00): 13, pid=2, Graphics Exception", large},
               {at + minutes(2), "amdgpu", 2, "amdgpu 0000:0c:00.0: amdgpu: GPU reset begin!", "0000:0c:00.0"}},
              {}};
  auto nv = [](const std::string& slot, const std::string& name) {
    return platform::Adapter{slot, 0x10de, 0x2204, name, "nvidia", "580.76.05", 0, 0, -1};
  };
  hwtest::FakeTools tools("two-cards");
  hwtest::Rig r;
  r.app->clock = &clock;
  r.app->gpuSys = &m;
  struct Case {
    const char* what;
    std::vector<platform::Adapter> listed;
    CardInfo card;
    std::vector<int64_t> ids;
  } cases[] = {
      // listed out of bus order: the place counts in bus order
      {"the 3090, second on the bus", {nv(large, "NVIDIA GeForce RTX 3090"), nv(small, "NVIDIA GeForce RTX 3060")},
       {24576, "NVIDIA GeForce RTX 3090", "nvidia", "", {}, 1, 2}, {13}},
      {"the 3060, first on the bus", {nv(small, "NVIDIA GeForce RTX 3060"), nv(large, "NVIDIA GeForce RTX 3090")},
       {12288, "NVIDIA GeForce RTX 3060", "nvidia", "", {}, 0, 2}, {79}},
      {"one card", {nv(small, "NVIDIA GeForce RTX 3060")}, {12288, "NVIDIA GeForce RTX 3060", "nvidia", "", {}, 0, 1},
       {13, 79}},
      {"two cards, one listed", {nv(large, "NVIDIA GeForce RTX 3090")},
       {24576, "NVIDIA GeForce RTX 3090", "nvidia", "", {}, 1, 2}, {13, 79}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    m.cards = c.listed;
    r.gpu.set(c.card);
    auto rep = buildGPUHealth(r.health());
    std::vector<int64_t> ids;
    for (auto& e : rep->Events.value_or(std::vector<gpuEvent>{})) ids.push_back(e.ID);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(weekEvents(rep->Days, clock.now()), static_cast<int64_t>(c.ids.size()));
  }
}

// When nvidia-smi fails, the report's figures are the card's own: the memory its detection read,
// and the system's record of that card alone (by its slot; for a card nvidia-smi found, the one
// NVIDIA card listed or the one of its name), never another card's.
TEST(GpuHealth, WhenNvidiaSmiFailsTheFiguresAreTheCardsOwn) {
  hwtest::Rig r;
  hwtest::FakeTools failing("");
  auto nv = [](std::string slot, std::string name, std::string driver) {
    return platform::Adapter{slot, 0x10de, 0x2684, name, "nvidia", driver, 0, 0, -1};
  };
  struct Case {
    std::string what;
    CardInfo card;
    std::vector<platform::Adapter> listed;
    std::string memory, driver;  // "" : not in the report
  } cases[] = {
      {"nvidia-smi read a 3060's 12 GB; a 4090 beside", {12288, "NVIDIA GeForce RTX 3060", "nvidia", ""},
       {nv("0000:02:00.0", "NVIDIA GeForce RTX 4090", "580.95.05"),
        nv("0000:01:00.0", "NVIDIA GeForce RTX 3060", "580.95.05")},
       "12288", "580.95.05"},
      {"found by nvidia-smi, two cards of other names listed", {12288, "NVIDIA GeForce RTX 3060", "nvidia", ""},
       {nv("0000:01:00.0", "NVIDIA GeForce RTX 4090", "580.95.05"),
        nv("0000:02:00.0", "NVIDIA GeForce RTX 5090", "580.95.05")},
       "12288", ""},
      {"found by nvidia-smi, the one card listed", {24564, "NVIDIA GeForce RTX 4090", "nvidia", ""},
       {nv("0000:01:00.0", "NVIDIA GeForce RTX 4090", "580.95.05")}, "24564", "580.95.05"},
      {"its slot is gone, another card listed", {0, "NVIDIA GeForce RTX 3060", "nvidia", "0000:02:00.0"},
       {nv("0000:01:00.0", "NVIDIA GeForce RTX 5090", "575.10")}, "", ""},
      {"listed at its slot, memory unknown", {0, "NVIDIA GeForce RTX 3060", "nvidia", "0000:02:00.0"},
       {nv("0000:01:00.0", "NVIDIA GeForce RTX 5090", "575.10"),
        nv("0000:02:00.0", "NVIDIA GeForce RTX 3060", "580.95.05")},
       "", "580.95.05"},
  };
  for (const Case& c : cases) {
    r.machine.cards = c.listed;
    auto rep = buildGPUHealth({*r.app->gpuSys, *r.app->clock, c.card});
    ASSERT_TRUE(rep->Values) << c.what;
    auto& v = *rep->Values;
    EXPECT_EQ(v.at("name"), c.card.name) << c.what;
    EXPECT_EQ(v.count("memory.total") ? v.at("memory.total") : "", c.memory) << c.what;
    EXPECT_EQ(v.count("driver_version") ? v.at("driver_version") : "", c.driver) << c.what;
  }
}

TEST(GpuHealth, ReportsForEachVendorAndTheCache) {
  hwtest::Rig r;
  FakeClock clock(system_clock::now());
  r.app->clock = &clock;
  auto none = gpuHealth(r.healthCache, r.health());
  EXPECT_EQ(none->Error, "не найдена видеокарта NVIDIA или AMD Radeon с драйвером");
  EXPECT_TRUE(gpuHealthJSON(*none)["values"].is_null());
  // the same card with a warning printed before the rows: its report all the same
  for (const char* shape : {"inforom-warning", "rtx4090"}) {
    clock.advance(seconds(16));
    hwtest::FakeTools tools(shape);
    r.card(24564, "NVIDIA GeForce RTX 4090", "nvidia");
    r.machine.events = {{}, Error::make("no right to read the log")};
    auto rep = gpuHealth(r.healthCache, r.health());
    EXPECT_EQ(rep->Error, "") << shape;
    EXPECT_EQ(rep->Verdict, "warn");  // the Low banks of the fixture
    ASSERT_TRUE(rep->Values) << shape;
    EXPECT_EQ(rep->Values->at("name"), "NVIDIA GeForce RTX 4090");
    EXPECT_EQ(rep->RawTitle, "nvidia-smi -q");
    auto j = gpuHealthJSON(*rep);
    EXPECT_TRUE(j["events"].is_null());
    EXPECT_TRUE(j["days"].is_null());
    EXPECT_EQ(j["banks"]["Low"], 2);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"vendor", "at", "values", "banks", "verdict", "findings", "events", "days",
                                              "raw", "raw_title"}));
    clock.advance(seconds(10));
    EXPECT_EQ(gpuHealth(r.healthCache, r.health()), rep);  // cached
    clock.advance(seconds(6));
    EXPECT_NE(gpuHealth(r.healthCache, r.health()), rep);
  }
  clock.advance(seconds(16));
  {
    hwtest::FakeTools tools("degraded");
    auto rep = gpuHealth(r.healthCache, r.health());
    EXPECT_EQ(rep->Verdict, "bad");
    EXPECT_EQ(gpuHealthJSON(*rep).count("raw"), 0u);  // "-q" fails: no raw text
  }
  clock.advance(seconds(16));
  {
    // nvidia-smi fails: the card as the system lists it and its kernel log, the failure as a finding
    hwtest::FakeTools tools("");
    r.machine.cards = {{"0000:01:00.0", 0x10de, 0x2684, "NVIDIA GeForce RTX 4090", "nvidia", "580.95.05", 0, 0, -1}};
    r.machine.events = {{{clock.now() - hours(1), "nvidia", 79, "GPU has fallen off the bus", "0000:01:00.0"}}, {}};
    auto rep = gpuHealth(r.healthCache, r.health());
    EXPECT_EQ(rep->Error.rfind("nvidia-smi: ", 0), 0u);
    EXPECT_EQ(rep->Verdict, "warn");
    ASSERT_TRUE(rep->Findings && rep->Findings->size() == 1);
    EXPECT_EQ((*rep->Findings)[0], rep->Error);
    ASSERT_TRUE(rep->Values);
    EXPECT_EQ(rep->Values->at("driver_version"), "580.95.05");
    EXPECT_EQ(rep->Values->at("memory.total"), "24564");  // what nvidia-smi read when the card was found
    ASSERT_TRUE(rep->Events);
    EXPECT_EQ(rep->Events->size(), 1u);
    r.machine.cards.clear();
    r.machine.events = {};
  }
  clock.advance(seconds(16));
  hwtest::FakeTools tools("sys-amd");  // no kernel log there: events and days are null
  auto sys = platform::newLinuxGpuSystem(hwtest::fixture("sys-amd"), "/nonexistent");
  r.app->gpuSys = sys.get();
  r.card(24560, "AMD Radeon RX 7900 XTX", "amd");
  auto rep = gpuHealth(r.healthCache, r.health());
  auto v = *rep->Values;
  EXPECT_EQ(v["temperature.gpu"], "61");
  EXPECT_EQ(v["temperature.warning"], "100");
  EXPECT_EQ(v["temperature.max"], "105");
  EXPECT_EQ(v["temperature.junction"], "88");
  EXPECT_EQ(v["temperature.junction.warning"], "110");
  EXPECT_EQ(v["temperature.junction.max"], "115");
  EXPECT_EQ(v["temperature.memory"], "72");
  EXPECT_EQ(v["temperature.memory.max"], "105");
  EXPECT_NE(rep->Raw.find("hot spot 88.0 C (warning 110 C, max 115 C)"), std::string::npos) << rep->Raw;
  EXPECT_EQ(v["clocks.max.mem"], "1250");
  EXPECT_EQ(v["pcie.link.width.current"], "8");
  EXPECT_EQ(v["pcie.link.gen.max"], "4");
  EXPECT_EQ(v["power.percent"], "25.0");
  EXPECT_EQ(rep->Verdict, "ok");  // the x8 link is only a note
  EXPECT_FALSE(rep->Banks.has_value());
  EXPECT_NE(rep->Raw.find("PCIe: Gen 4 x8 (max Gen 4 x16)"), std::string::npos) << rep->Raw;
  EXPECT_EQ(rep->RawTitle, "данные системы о видеокарте AMD");
  EXPECT_FALSE(rep->Events.has_value());
  EXPECT_FALSE(rep->Days.has_value());
  // the kernel log of every boot of the last 30 days
  EXPECT_NE(tools.calls().find("journalctl --no-pager -r -o json --output-fields=MESSAGE --since -30d _TRANSPORT=kernel"),
            std::string::npos)
      << tools.calls();
  // a readable log without driver events: no rows (null) but an empty day map
  clock.advance(seconds(16));
  r.app->gpuSys = &r.machine;
  r.machine.events = {{}, {}};
  auto j = gpuHealthJSON(*gpuHealth(r.healthCache, r.health()));
  EXPECT_TRUE(j["events"].is_null());
  ASSERT_TRUE(j["days"].is_object());
  EXPECT_TRUE(j["days"].empty());
}

namespace {

// A kernel log for the fake journalctl, oldest line first, and what it prints on standard error.
struct FakeJournal {
  testutil::TempDir dir;
  hwtest::FakeTools tools{""};
  FakeJournal() { tools.env.set("FAKE_GPU_DIR", dir.path.string()); }
  static std::string line(system_clock::time_point at, const std::string& msg) {
    auto us = duration_cast<microseconds>(at.time_since_epoch()).count();
    return json{{"__REALTIME_TIMESTAMP", std::to_string(us)}, {"MESSAGE", msg}}.dump() + "\n";
  }
  void write(const std::string& log, const std::string& errors = "") {
    testutil::put(dir / "kernel.json", log);
    if (!errors.empty()) testutil::put(dir / "kernel.stderr", errors);
  }
};

}  // namespace

// A log longer than the runner keeps: read newest first, the newest 3000 driver events count.
TEST(DriverEvents, ABusyKernelLogKeepsItsNewestEvents) {
  FakeJournal j;
  FakeClock clock(floor<minutes>(system_clock::now()));
  auto now = clock.now();
  std::string log, filler(1000, 'x');
  // 20 MB of other messages before the driver's, older than all of them
  for (int i = 0; i < 20000; ++i) log += FakeJournal::line(now - hours(24 * 20) + seconds(i), "usb 1-1: " + filler);
  for (int i = 5000; i >= 1; --i)  // one a minute, the newest a minute ago
    log += FakeJournal::line(now - minutes(i), "NVRM: Xid (PCI:0000:01:00): 13, event " + std::to_string(i));
  ASSERT_GT(log.size(), size_t{16} << 20);
  j.write(log);
  auto sys = platform::newLinuxGpuSystem("/nonexistent", "/nonexistent");
  auto [events, days] = driverEvents(*sys, clock, "nvidia");
  ASSERT_TRUE(events && days);
  EXPECT_EQ(events->size(), 60u);
  EXPECT_EQ(events->front().Text, "NVRM: Xid (PCI:0000:01:00): 13, event 1") << "the newest first";
  int64_t counted = 0;
  for (auto& [d, n] : *days) counted += n;
  EXPECT_EQ(counted, 3000);
}

// Without the right to read the system's journal journalctl prints nothing and ends well, as on a
// card without events; its notice tells the two apart.
TEST(DriverEvents, WithoutTheRightToReadTheLogEventsAndDaysAreNull) {
  struct Case {
    const char* name;
    std::string errors;
    bool readable;
  } cases[] = {
      {"no journal file opened", "No journal files were opened due to insufficient permissions.\n", false},
      {"only the caller's own journal",
       "Hint: You are currently not seeing messages from other users and the system.\n"
       "      Users in groups 'adm', 'systemd-journal' can see all messages.\n"
       "      Pass -q to turn off this notice.\n",
       false},
      {"no journal at all", "No journal files were found.\n", false},
      {"a readable log without events", "", true},
      {"the system's journal read, other users' not", "Hint: You are currently not seeing messages from other users.\n",
       true},
      {"some files left out", "Warning: some journal files were not opened due to insufficient permissions.\n", true},
  };
  for (auto& c : cases) {
    FakeJournal j;
    j.write("", c.errors);
    FakeClock clock(system_clock::now());
    auto sys = platform::newLinuxGpuSystem("/nonexistent", "/nonexistent");
    auto [events, days] = driverEvents(*sys, clock, "nvidia");
    EXPECT_FALSE(events) << c.name;
    EXPECT_EQ(days.has_value(), c.readable) << c.name;
    if (days) {
      EXPECT_TRUE(days->empty()) << c.name;
    }
    auto raw = sys->driverEvents(30);
    if (!c.readable) {
      EXPECT_EQ(raw.err.message(), "journalctl: " + c.errors.substr(0, c.errors.find('\n'))) << c.name;
    }
  }
}

// The real journalctl on a machine without a journal: in JSON it prints nothing and ends well,
// which must not read as a clean log.
TEST(DriverEvents, TheRealJournalctlWithoutAJournalIsNotACleanLog) {
  std::string real;
  for (const char* d : {"/usr/bin", "/bin", "/usr/local/bin"})
    if (::access((std::string(d) + "/journalctl").c_str(), X_OK) == 0) {
      real = std::string(d) + "/journalctl";
      break;
    }
  if (real.empty()) GTEST_SKIP() << "no journalctl on this machine";
  testutil::TempDir bin, journal;
  testutil::put(bin / "journalctl", "#!/bin/sh\nexec '" + real + "' --directory='" + journal.path.string() + "' \"$@\"\n");
  fs::permissions(bin / "journalctl", fs::perms::owner_all);
  testutil::ScopedEnv env;
  const char* path = getenv("PATH");
  env.set("PATH", bin.path.string() + ":" + (path ? path : ""));
  auto sys = platform::newLinuxGpuSystem("/nonexistent", "/nonexistent");
  auto raw = sys->driverEvents(30);
  EXPECT_FALSE(raw.ok()) << "read as a clean log";
  EXPECT_NE(raw.err.message().find("No journal files were found"), std::string::npos) << raw.err.message();
  FakeClock clock(system_clock::now());
  auto [events, days] = driverEvents(*sys, clock, "amd");
  EXPECT_FALSE(events);
  EXPECT_FALSE(days) << "no day map: the log was not read";
}

// An APU's integrated Radeon beside the detected card: its DDR clock reads higher than the
// card's GDDR clock, yet every figure and the verdict are the detected card's.
TEST(GpuHealth, AmdFiguresComeFromTheDetectedCardNotTheFastestMemoryClock) {
  hwtest::Rig r;
  hwtest::FakeTools tools("");
  FakeClock clock;
  r.app->clock = &clock;
  const std::string igpu = "0000:10:00.0", card = "0000:03:00.0";
  r.machine.cards = {{igpu, 0x1002, 0x164e, "", "amdgpu", "", 512ull << 20, 0, 3},
                     {card, 0x1002, 0x744c, "AMD Radeon RX 7900 XTX", "amdgpu", "", 24ull << 30, 0, 90}};
  platform::AdapterSensors cool, hot;
  cool.tempC = 45, cool.memMHz = cool.memMaxMHz = 2800, cool.pcieWidth = cool.pcieMaxWidth = 16, cool.found = true;
  hot.tempC = 101, hot.tempWarnC = 95, hot.tempMaxC = 100, hot.memMHz = 1249, hot.memMaxMHz = 1250;
  hot.pcieGen = hot.pcieMaxGen = 4, hot.pcieWidth = 8, hot.pcieMaxWidth = 16, hot.found = true;
  r.machine.sensorsOf = {{igpu, cool}, {card, hot}};
  r.machine.events = {{}, {}};
  liveDetect(*r.app->gpuSys, r.gpu);
  ASSERT_EQ(r.gpu.snapshot().luid, card);

  auto perf = gpuPerf(*r.app->gpuSys, "amd", card);
  ASSERT_TRUE(perf);
  EXPECT_EQ(perf->Temp, 101);
  EXPECT_EQ(perf->MemMaxMHz, 1250);
  EXPECT_EQ(pcieLinks(*r.app->gpuSys, card).at("amd"), (std::array<int, 4>{4, 8, 4, 16}));
  // a card the system no longer lists: the highest memory clock, as before
  EXPECT_EQ(gpuPerf(*r.app->gpuSys, "amd", "0000:99:00.0")->Temp, 45);

  r.states(false, false, false);
  LiveSampler s;
  EXPECT_EQ(livePass(*r.app, r.gpu, s).GPUTemp, 101);

  auto rep = gpuHealth(r.healthCache, r.health());
  auto v = *rep->Values;
  EXPECT_EQ(v["name"], "AMD Radeon RX 7900 XTX");
  EXPECT_EQ(v["memory.total"], "24576");
  EXPECT_EQ(v["temperature.gpu"], "101");
  EXPECT_EQ(v["clocks.max.mem"], "1250");
  EXPECT_EQ(v["pcie.link.width.current"], "8");
  EXPECT_EQ(rep->Verdict, "bad");
  ASSERT_FALSE(rep->Findings->empty());
  EXPECT_EQ(rep->Findings->front(), "Температура 101 °C — на пределе карты (100 °C): она сбрасывает частоты.");
}

// A Radeon whose sensors give only the memory clock: its temperature is not reported (never 0 °C),
// the note says so, and no finding says there is no overheating.
TEST(GpuHealth, AnAmdCardWithOnlyItsClockReadGivesNoTemperatureNorAnAllClearOnIt) {
  hwtest::Rig r;
  hwtest::FakeTools tools("");
  FakeClock clock;
  r.app->clock = &clock;
  const std::string card = "0000:03:00.0";
  r.machine.cards = {{card, 0x1002, 0x744c, "AMD Radeon RX 7900 XTX", "amdgpu", "", 24ull << 30, 0, 90}};
  platform::AdapterSensors clockOnly;
  clockOnly.memMHz = 1249, clockOnly.memMaxMHz = 1250, clockOnly.found = true;
  r.machine.sensorsOf = {{card, clockOnly}};
  r.machine.events = {{}, {}};
  liveDetect(*r.app->gpuSys, r.gpu);
  auto rep = gpuHealth(r.healthCache, r.health());
  auto v = *rep->Values;
  EXPECT_EQ(v.count("temperature.gpu"), 0u) << v["temperature.gpu"];
  EXPECT_EQ(v["clocks.mem"], "1249");
  std::string all;
  for (auto& f : *rep->Findings) all += f + "\n";
  EXPECT_EQ(all.find("перегрева нет"), std::string::npos) << all;
  EXPECT_EQ(all.find("Перегрева нет"), std::string::npos) << all;
  EXPECT_NE(all.find("Система не сообщает температуру этой карты"), std::string::npos) << all;
  EXPECT_NE(rep->Raw.find("temperature not reported"), std::string::npos) << rep->Raw;
}
