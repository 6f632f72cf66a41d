// Graphics card detection: nvidia-smi first, then the display adapters the system lists.
#include "hardware/hardware.hpp"

#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/platform/process.hpp"
#include "tavro/strings.hpp"

namespace tavro {

uint32_t vendorID(const std::string& vendor) {
  if (vendor == "amd") return 0x1002;
  if (vendor == "nvidia") return 0x10DE;
  return 0;
}

Result<std::string> runTool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  platform::RunOptions opt;
  opt.timeout = timeout;
  opt.keepStderr = true;
  opt.maxErrors = 4096;
  auto r = platform::runProgram(argv, opt);
  if (!r.ok()) return {"", r.err};
  if (r.value.exitCode != 0) {
    // the tool's own first words say why ("Failed to initialize NVML: Driver/library version mismatch")
    std::string why;
    for (const std::string* text : {&r.value.errors, &r.value.output}) {
      for (auto& line : split(*text, '\n'))
        if (!(why = trim(line)).empty()) break;
      if (!why.empty()) break;
    }
    if (why.size() > 200) why = why.substr(0, 200) + "…";
    if (!why.empty()) return {"", errorf("%s: exit status %d: %s", argv[0], r.value.exitCode, validUtf8(why))};
    return {"", errorf("%s: exit status %d", argv[0], r.value.exitCode)};
  }
  return {r.value.output, {}};
}

std::optional<std::vector<std::string>> smiRow(const std::string& output,
                                               const std::function<bool(const std::vector<std::string>&)>& reads) {
  for (auto& line : split(trim(output), '\n')) {
    auto f = split(trim(line), ',');
    if (reads(f)) return f;
  }
  return std::nullopt;
}

Result<GPU> nvidiaGPU() {
  auto out = runTool({"nvidia-smi", "--query-gpu=name,memory.total,driver_version", "--format=csv,noheader,nounits"},
                       std::chrono::seconds(15));
  if (!out.ok()) return {{}, out.err};
  // the tool may print warnings (a corrupted infoROM) before its rows: those are passed over. Its
  // rows come in PCI bus order, one a card, so a card's row number is its index there.
  std::optional<GPU> best;
  int index = -1, cards = 0;
  std::string first;
  for (auto& line : split(trim(out.value), '\n')) {
    auto f = split(trim(line), ',');
    if (first.empty()) first = trim(line);
    if (f.size() < 3) continue;
    ++index;
    ++cards;  // a row whose memory reads [N/A] is a card on the bus all the same
    int64_t mb;
    if (!parseInt(trim(f[1]), mb)) continue;
    // with several cards the tuning is for the one with the most memory, the card ComfyUI is given
    if (best && mb <= best->MemoryMB) continue;
    best = GPU{};
    best->Name = trim(f[0]);
    best->MemoryMB = mb;
    best->DriverVersion = trim(f[2]);
    best->CudaIndex = index;
  }
  if (!best) return {{}, Error::make(format(T("nvidia-smi: непонятный ответ %q"), first))};
  best->Vendor = "nvidia";
  best->KernelDriver = "nvidia";  // nvidia-smi answers only through NVIDIA's driver
  best->NvidiaCards = cards;
  return {*best, {}};
}

std::vector<std::string> withSmiCard(std::vector<std::string> argv, int nvidiaCard) {
  if (nvidiaCard >= 0) argv.insert(argv.end(), {"-i", std::to_string(nvidiaCard)});
  return argv;
}

std::pair<uint32_t, uint32_t> pciIDs(const std::string& text) {
  std::string s = lower(text);
  auto id = [&](const char* marker) -> uint32_t {
    auto at = s.find(marker);
    if (at == std::string::npos || s.size() - at - 4 < 4) return 0;
    uint64_t n = 0;
    return parseHex(std::string_view(s).substr(at + 4, 4), n) ? static_cast<uint32_t>(n) : 0;
  };
  return {id("ven_"), id("dev_")};
}

std::string nvidiaDriver(const std::string& v) {
  auto parts = split(v, '.');
  if (parts.size() != 4) return v;
  int64_t n, m;
  if (!parseInt(parts[2], n) || !parseInt(parts[3], m) || m >= 10000 || n < 0 || m < 0) return v;
  int64_t x = (n % 10) * 10000 + m;
  return format("%d.%02d", x / 100, x % 100);
}

namespace {
// NVIDIA's driver puts no memory size where the system lists its cards, and nvidia-smi may fail
// (a driver updated but not yet loaded, a wedged card). A model's name fixes its memory, except
// where one name was sold with two sizes (3060, 3080, 4060 Ti, 5060 Ti...): those are left out,
// as are the laptop parts before the 40 series, whose sizes vary by maker.
struct NvidiaModel {
  const char* name;  // upper case, without "NVIDIA" and "GEFORCE"
  int64_t gb;
};
const NvidiaModel kNvidiaModels[] = {
    {"RTX 5090", 32},          {"RTX 5080", 16},        {"RTX 5070 TI", 16},         {"RTX 5070", 12},
    {"RTX 4090", 24},          {"RTX 4090 D", 24},      {"RTX 4080 SUPER", 16},      {"RTX 4080", 16},
    {"RTX 4070 TI SUPER", 16}, {"RTX 4070 TI", 12},     {"RTX 4070 SUPER", 12},      {"RTX 4070", 12},
    {"RTX 4060", 8},           {"RTX 3090 TI", 24},     {"RTX 3090", 24},            {"RTX 3080 TI", 12},
    {"RTX 3070 TI", 8},        {"RTX 3070", 8},         {"RTX 3060 TI", 8},          {"TITAN RTX", 24},
    {"RTX A6000", 48},         {"RTX A5000", 24},       {"RTX A4000", 16},           {"RTX 6000 ADA GENERATION", 48},
    {"RTX 5090 D", 32},        {"RTX 5090 D V2", 24},
    {"RTX 5090 LAPTOP GPU", 24}, {"RTX 5080 LAPTOP GPU", 16}, {"RTX 5070 TI LAPTOP GPU", 12},
    {"RTX 5070 LAPTOP GPU", 8},  {"RTX 4090 LAPTOP GPU", 16}, {"RTX 4080 LAPTOP GPU", 12},
    {"RTX 4070 LAPTOP GPU", 8},  {"RTX 4060 LAPTOP GPU", 8},
};
}  // namespace

int64_t nvidiaMemoryByName(const std::string& name) {
  std::vector<std::string> words;
  for (auto& w : split(upper(name), ' '))
    if (!w.empty() && w != "NVIDIA" && w != "GEFORCE") words.push_back(w);
  std::string key;
  for (auto& w : words) key += (key.empty() ? "" : " ") + w;
  for (const auto& m : kNvidiaModels)
    if (key == m.name) return m.gb * 1024;
  for (auto& w : words)
    if (w == "LAPTOP" || w == "MOBILE" || w == "MAX-Q") return 0;
  // a name that carries its size ("RTX 3080 12GB", "RTX 4060 Ti 16GB") says it
  if (!words.empty() && words.back().size() > 2 && words.back().ends_with("GB")) {
    int64_t gb = 0;
    if (parseInt(words.back().substr(0, words.back().size() - 2), gb) && gb > 0 && gb <= 1024) return gb * 1024;
  }
  return 0;
}

std::vector<regAdapter> systemAdapters(platform::GpuSystem& sys) {
  std::vector<regAdapter> out;
  for (auto& a : sys.adapters()) {
    regAdapter r;
    if (a.vendorID == vendorID("amd")) r.Vendor = "amd";
    else if (a.vendorID == vendorID("nvidia")) r.Vendor = "nvidia";
    else continue;
    r.vendorID = a.vendorID;
    r.deviceID = a.deviceID;
    r.DeviceID = a.deviceID;
    r.KernelDriver = a.driver;
    r.MemoryMB = static_cast<int64_t>(a.vramTotal >> 20);
    r.Name = a.name;
    if (r.Name.empty() && r.Vendor == "amd") r.Name = radeonName(a.deviceID);
    if (r.MemoryMB == 0 && r.Vendor == "nvidia") r.MemoryMB = nvidiaMemoryByName(r.Name);
    if (r.Name.empty()) r.Name = format(r.Vendor == "amd" ? "AMD Radeon %04X" : "NVIDIA %04X", a.deviceID);
    // amdgpu's module version is no Adrenalin version, nor nouveau's an NVIDIA one: only NVIDIA's is kept
    if (r.Vendor == "nvidia" && a.driver == "nvidia") r.DriverVersion = a.driverVersion;
    r.LUID = a.id;
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<GPU> pickSystemGPU(const std::vector<regAdapter>& adapters, const std::string& vendor) {
  std::optional<GPU> choice;
  for (auto& a : adapters) {
    if (!vendor.empty() && a.Vendor != vendor) continue;
    const GPU& c = a;
    if (!choice) {
      choice = c;
      continue;
    }
    bool cu = c.usable(), bu = choice->usable();
    if ((cu && !bu) || (cu == bu && c.MemoryMB > choice->MemoryMB)) choice = c;
  }
  return choice;
}

std::optional<GPU> systemGPUOf(platform::GpuSystem& sys, const std::string& vendor, const std::string& cardID) {
  auto all = systemAdapters(sys);
  for (auto& a : all)
    if (!cardID.empty() && a.LUID == cardID && (vendor.empty() || a.Vendor == vendor)) return GPU(a);
  return pickSystemGPU(all, vendor);
}

Result<GPU> detectGPU(platform::GpuSystem& sys) {
  auto smi = nvidiaGPU();
  if (smi.ok()) return smi;
  if (auto g = systemGPUOf(sys, "")) {
    if (g->Vendor == "nvidia") g->ToolError = smi.err.message();
    return {*g, {}};
  }
  return {{}, Error::make(T("не найдена видеокарта NVIDIA или AMD Radeon с драйвером"))};
}

void Card::set(const GPU& g) { set(CardInfo{g.MemoryMB, g.Name, g.Vendor, g.LUID, {}, g.CudaIndex, g.NvidiaCards}); }

}  // namespace tavro
