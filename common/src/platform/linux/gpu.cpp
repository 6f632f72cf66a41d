#include "tavro/platform/gpu.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "tavro/files.hpp"
#include "tavro/json.hpp"
#include "tavro/platform/process.hpp"
#include "tavro/strings.hpp"

namespace tavro::platform {

namespace {

std::string readTrim(const fs::path& p) {
  auto r = readFile(p);
  if (!r.ok()) return "";
  return trim(r.value);
}

int64_t readInt(const fs::path& p, int base = 10) {
  std::string s = readTrim(p);
  if (s.empty()) return 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, base);
  return end == s.c_str() ? 0 : v;
}

// Link generation from a speed text such as "16.0 GT/s PCIe".
int pcieGen(const std::string& speed) {
  // its leading number, read in the C locale whatever locale the desktop set
  std::string t = trim(speed);
  double gt = 0;
  std::from_chars(t.data(), t.data() + t.size(), gt);
  if (gt >= 64) return 6;
  if (gt >= 32) return 5;
  if (gt >= 16) return 4;
  if (gt >= 8) return 3;
  if (gt >= 5) return 2;
  if (gt > 0) return 1;
  return 0;
}

// The PCI slot named by a device folder's uevent.
std::string slotOf(const fs::path& dev) {
  std::istringstream in(readTrim(dev / "uevent"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("PCI_SLOT_NAME=", 0) == 0) return line.substr(14);
  return "";
}

// The "Model:" line of the NVIDIA driver's own record of a card.
std::string nvidiaModel(const fs::path& information) {
  std::istringstream in(readTrim(information));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Model:", 0) == 0) return trim(line.substr(6));
  return "";
}

bool isCardName(const std::string& n) {
  if (n.rfind("card", 0) != 0 || n.size() == 4) return false;
  for (size_t i = 4; i < n.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(n[i]))) return false;
  return true;
}

bool isThreeD(const std::string& engine) {
  return engine == "gfx" || engine == "compute" || engine == "render" || engine == "graphics" || engine == "ccs";
}

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One DRM client of a process, as its fdinfo files tell it.
struct Client {
  uint32_t pid = 0;
  std::string pdev;
  std::map<std::string, uint64_t> engineNs;
  uint64_t vram = 0;
};

// The product name of a PCI device from the system's PCI id database: the marketing
// name in brackets of a device line such as "Navi 31 [Radeon RX 7900 XT/7900 XTX]",
// with the vendor's short name before it; empty when the database lacks the device.
std::string pciName(const std::vector<fs::path>& files, uint32_t vendor, uint32_t device) {
  char want[8];
  std::snprintf(want, sizeof want, "%04x", vendor);
  char dev[8];
  std::snprintf(dev, sizeof dev, "%04x", device);
  for (auto& file : files) {
    InFile in(file);
    if (!in) continue;
    std::string line;
    bool inVendor = false;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      if (line[0] != '\t') {
        if (inVendor || line.rfind("C ", 0) == 0) break;
        inVendor = line.rfind(want, 0) == 0 && line.size() > 4 && line[4] == ' ';
        continue;
      }
      if (!inVendor || line.size() < 7 || line[1] == '\t' || line.compare(1, 4, dev) != 0 || line[5] != ' ') continue;
      std::string name = line.substr(5);
      name.erase(0, name.find_first_not_of(" \t"));
      auto open = name.find('['), close = name.rfind(']');
      if (open != std::string::npos && close != std::string::npos && close > open)
        name = name.substr(open + 1, close - open - 1);
      const char* brand = vendor == 0x1002 ? "AMD " : vendor == 0x10de ? "NVIDIA " : "";
      return brand + name;
    }
    return "";  // the first database found is the one in use
  }
  return "";
}

class LinuxGpu final : public GpuSystem {
 public:
  LinuxGpu(fs::path sys, fs::path proc, std::function<int64_t()> now, std::vector<fs::path> pciIDs)
      : sys_(std::move(sys)), proc_(std::move(proc)), now_(now ? std::move(now) : steadyNs),
        pciIDs_(std::move(pciIDs)) {}

  MemoryStatus memory() override {
    MemoryStatus m;
    InFile f(proc_ / "meminfo");
    std::string key, line;
    uint64_t kb = 0;
    bool haveTotal = false, haveAvail = false;
    while (std::getline(f, line)) {
      std::istringstream ls(line);
      if (!(ls >> key >> kb)) continue;
      if (key == "MemTotal:") m.total = kb * 1024, haveTotal = true;
      else if (key == "MemAvailable:") m.avail = kb * 1024, haveAvail = true;
    }
    m.ok = haveTotal && haveAvail && m.total > 0;
    if (!m.ok) m = {};
    return m;
  }

  CpuTimes cpuTimes() override {
    CpuTimes t;
    InFile f(proc_ / "stat");
    std::string cpu;
    if (!(f >> cpu) || cpu != "cpu") return t;
    // user nice system idle iowait irq softirq steal (guest time is already in user)
    uint64_t v[8] = {};
    for (int i = 0; i < 8; ++i)
      if (!(f >> v[i])) {
        if (i < 4) return t;
        break;
      }
    t.idle = v[3] + v[4];
    for (auto x : v) t.total += x;
    t.ok = true;
    return t;
  }

  std::vector<Adapter> adapters() override {
    std::vector<std::pair<int, Adapter>> found;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(sys_ / "class" / "drm", ec)) {
      std::string n = e.path().filename().string();
      if (!isCardName(n)) continue;
      fs::path dev = e.path() / "device";
      Adapter a;
      a.vendorID = static_cast<uint32_t>(readInt(dev / "vendor", 16));
      a.deviceID = static_cast<uint32_t>(readInt(dev / "device", 16));
      if (!a.vendorID) continue;
      a.id = slotOf(dev);
      if (a.id.empty()) a.id = n;
      std::error_code lec;
      auto drv = fs::read_symlink(dev / "driver", lec);
      if (!lec) a.driver = drv.filename().string();
      if (a.driver.empty()) a.driver = readTrim(dev / "driver_name");
      // amdgpu tells the product name only for some server cards; NVIDIA's driver names each of
      // its cards, new ones too, where the id database may not know them yet
      a.name = readTrim(dev / "product_name");
      if (a.name.empty() && a.driver == "nvidia") a.name = nvidiaModel(proc_ / "driver" / "nvidia" / "gpus" / a.id / "information");
      // a driver older than the card calls it "Graphics Device": the id database may know better
      if (a.name.empty() || a.name == "Graphics Device") {
        std::string known = knownName(a.vendorID, a.deviceID);
        if (!known.empty() || a.name.empty()) a.name = known;
      }
      if (!a.driver.empty()) a.driverVersion = readTrim(sys_ / "module" / a.driver / "version");
      a.vramTotal = static_cast<uint64_t>(readInt(dev / "mem_info_vram_total"));
      a.vramUsed = static_cast<uint64_t>(readInt(dev / "mem_info_vram_used"));
      if (pathExists(dev / "gpu_busy_percent")) a.busyPct = static_cast<int>(readInt(dev / "gpu_busy_percent"));
      found.emplace_back(std::atoi(n.c_str() + 4), std::move(a));
    }
    std::sort(found.begin(), found.end(), [](auto& x, auto& y) { return x.first < y.first; });
    std::vector<Adapter> out;
    for (auto& [i, a] : found) out.push_back(std::move(a));
    return out;
  }

  AdapterSensors sensors(const std::string& adapterID) override {
    AdapterSensors s;
    fs::path dev = deviceOf(adapterID);
    if (dev.empty()) return s;
    std::error_code ec;
    for (auto& h : fs::directory_iterator(dev / "hwmon", ec)) {
      fs::path d = h.path();
      readTemps(d, s);
      if (!s.fanRPM) s.fanRPM = readInt(d / "fan1_input");
      if (!s.fanMaxRPM) s.fanMaxRPM = readInt(d / "fan1_max");
      if (!s.powerW) {
        int64_t uw = pathExists(d / "power1_average") ? readInt(d / "power1_average") : readInt(d / "power1_input");
        s.powerW = uw / 1e6;
        s.powerCapW = readInt(d / "power1_cap") / 1e6;
      }
    }
    // pp_dpm_mclk: "1: 456Mhz *" marks the current level; the last line is the highest
    std::istringstream in(readTrim(dev / "pp_dpm_mclk"));
    std::string line;
    while (std::getline(in, line)) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      int64_t mhz = std::atoll(line.c_str() + colon + 1);
      if (mhz > s.memMaxMHz) s.memMaxMHz = mhz;
      if (line.find('*') != std::string::npos) s.memMHz = mhz;
    }
    fs::path link = slotSide(dev);
    s.pcieGen = pcieGen(readTrim(link / "current_link_speed"));
    s.pcieMaxGen = pcieGen(readTrim(link / "max_link_speed"));
    s.pcieWidth = static_cast<int>(readInt(link / "current_link_width"));
    s.pcieMaxWidth = static_cast<int>(readInt(link / "max_link_width"));
    s.found = s.tempC != 0 || s.memMaxMHz != 0;
    return s;
  }

  std::vector<EngineSample> engineSamples() override {
    auto clients = scanClients();
    int64_t now = now_();
    std::lock_guard l(mu_);
    std::vector<EngineSample> out;
    int64_t span = now - lastNs_;
    if (lastNs_ != 0 && span > 0) {
      for (auto& [key, c] : clients) {
        auto prev = lastClients_.find(key);
        if (prev == lastClients_.end()) continue;
        for (auto& [eng, ns] : c.engineNs) {
          auto pe = prev->second.engineNs.find(eng);
          if (pe == prev->second.engineNs.end() || ns < pe->second) continue;
          double pct = 100.0 * static_cast<double>(ns - pe->second) / static_cast<double>(span);
          out.push_back({c.pid, c.pdev, isThreeD(eng) ? "3D" : eng, pct});
        }
      }
    }
    lastNs_ = now;
    lastClients_ = std::move(clients);
    return out;
  }

  std::vector<ProcessMemory> processMemory() override {
    std::map<std::string, Client> clients;
    bool scanned = false;  // a scan that found no client is a scan all the same
    {
      // a pass asks the engines, then the memory: the scan just made serves both
      std::lock_guard l(mu_);
      if (lastNs_ != 0 && now_() - lastNs_ < kSamePass) {
        clients = lastClients_;
        scanned = true;
      }
    }
    if (!scanned) clients = scanClients();
    std::map<std::pair<uint32_t, std::string>, uint64_t> sum;
    for (auto& [key, c] : clients) sum[{c.pid, c.pdev}] += c.vram;
    std::vector<ProcessMemory> out;
    for (auto& [k, v] : sum) out.push_back({k.first, k.second, v});
    return out;
  }

  std::string processPath(uint32_t pid) override {
    fs::path base = proc_ / std::to_string(pid);
    std::error_code ec;
    auto exe = fs::read_symlink(base / "exe", ec);
    if (!ec && !exe.empty()) {
      std::string s = exe.string();
      const std::string gone = " (deleted)";
      if (s.size() > gone.size() && s.compare(s.size() - gone.size(), gone.size(), gone) == 0)
        s.resize(s.size() - gone.size());
      if (!wineLoader(fs::path(s).filename().string())) return s;
      // a Wine or Proton game runs in Wine's loader: its argv[0] names the game's program
      std::string name = lastPart(argv0(base / "cmdline"));
      if (name.empty() || wineLoader(name)) name = readTrim(base / "comm");
      return name.empty() || wineLoader(name) ? s : name;
    }
    return readTrim(base / "comm");
  }

  uint32_t parentPID(uint32_t pid) override {
    std::string st = readTrim(proc_ / std::to_string(pid) / "stat");
    auto close = st.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(st.substr(close + 1));
    std::string state;
    long long ppid = 0;
    if (!(in >> state >> ppid) || ppid < 0) return 0;
    return static_cast<uint32_t>(ppid);
  }

  Result<std::vector<DriverEvent>> driverEvents(int days) override {
    RunOptions opt;
    opt.timeout = std::chrono::seconds(20);
    opt.keepStderr = true;
    // kernel messages of every boot in the window ("-k" would keep to the current boot,
    // and a driver failure often ends in a restart), newest first: what the output cap
    // drops on a busy log is then the oldest part
    std::string since = "-" + std::to_string(days) + "d";
    auto r = runProgram(
        {"journalctl", "--no-pager", "-r", "-o", "json", "--output-fields=MESSAGE", "--since", since, "_TRANSPORT=kernel"},
        opt);
    if (!r.ok()) return {{}, r.err};
    if (r.value.exitCode != 0) return {{}, Error::make("journalctl: exit status " + std::to_string(r.value.exitCode))};
    if (Error e = journalUnread(r.value.errors)) return {{}, e};
    // In JSON journalctl keeps its notices to itself: no kernel line at all may be a journal it
    // could not open. Its plain output says so on standard error.
    if (trim(r.value.output).empty()) {
      auto plain = runProgram({"journalctl", "--no-pager", "-n", "1", "--since", since, "_TRANSPORT=kernel"}, opt);
      if (!plain.ok()) return {{}, plain.err};
      if (plain.value.exitCode != 0)
        return {{}, Error::make("journalctl: exit status " + std::to_string(plain.value.exitCode))};
      if (Error e = journalUnread(plain.value.errors)) return {{}, e};
    }
    auto events = parseKernelLog(r.value.output);
    std::reverse(events.begin(), events.end());
    return {std::move(events), {}};
  }

 private:
  std::string knownName(uint32_t vendor, uint32_t device) {
    std::lock_guard l(mu_);
    auto key = (uint64_t(vendor) << 32) | device;
    auto it = names_.find(key);
    if (it == names_.end()) it = names_.emplace(key, pciName(pciIDs_, vendor, device)).first;
    return it->second;
  }

  // amdgpu names its sensors "edge", "junction" (the hot spot) and "mem", each with its own limits;
  // an unnamed first sensor is the edge one.
  static void readTemps(const fs::path& hwmon, AdapterSensors& s) {
    TempSensor edge{s.tempC, s.tempWarnC, s.tempMaxC};
    for (int i = 1; i <= 8; ++i) {
      std::string n = "temp" + std::to_string(i) + "_";
      if (!pathExists(hwmon / (n + "input"))) continue;
      std::string label = readTrim(hwmon / (n + "label"));
      TempSensor* into = label == "junction" ? &s.junction
                         : label == "mem"    ? &s.vram
                         : label == "edge" || (label.empty() && i == 1) ? &edge
                                                                        : nullptr;
      if (!into || into->c) continue;
      *into = {readInt(hwmon / (n + "input")) / 1000.0, readInt(hwmon / (n + "crit")) / 1000.0,
               readInt(hwmon / (n + "emergency")) / 1000.0};
    }
    s.tempC = edge.c, s.tempWarnC = edge.warnC, s.tempMaxC = edge.maxC;
  }

  // A Radeon sits behind a PCIe switch of its own (bridges of the card's vendor on the board): the
  // GPU function's link is the switch's inner one, always full width. The slot's link is the one of
  // the switch's upstream port, the topmost of those bridges in the device tree.
  static fs::path slotSide(const fs::path& dev) {
    std::error_code ec;
    fs::path at = fs::canonical(dev, ec);
    if (ec) return dev;
    int64_t vendor = readInt(at / "vendor", 16);
    for (fs::path up = at.parent_path(); vendor && isPciAddress(up.filename().string()); up = up.parent_path()) {
      bool bridge = (readInt(up / "class", 16) >> 8) == 0x0604;
      if (!bridge || readInt(up / "vendor", 16) != vendor) break;
      at = up;
    }
    return at;
  }
  static bool isPciAddress(const std::string& n) {
    auto hex = [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; };
    if (n.size() != 12 || n[4] != ':' || n[7] != ':' || n[10] != '.') return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11})
      if (!hex(n[i])) return false;
    return true;
  }

  fs::path deviceOf(const std::string& adapterID) {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(sys_ / "class" / "drm", ec)) {
      std::string n = e.path().filename().string();
      if (!isCardName(n)) continue;
      fs::path dev = e.path() / "device";
      if (slotOf(dev) == adapterID || n == adapterID) return dev;
    }
    return {};
  }

  // The programs of Wine that run a Windows program, by file name.
  static bool wineLoader(const std::string& name) {
    return name == "wine-preloader" || name == "wine64-preloader" || name == "wine" || name == "wine64";
  }
  // The first argument of a process's command line, read no further than a path can be.
  static std::string argv0(const fs::path& cmdline) {
    InFile in(cmdline);
    std::string first;
    char ch;
    while (first.size() < 4096 && in.get(ch) && ch != '\0') first += ch;
    return first;
  }
  // The last part of a Windows or Linux path.
  static std::string lastPart(const std::string& path) {
    auto cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
  }
  // Whether a descriptor is a DRM file: its link names a node below /dev/dri.
  bool drmDescriptor(const fs::path& procDir, const std::string& fd) const {
    std::error_code ec;
    std::string to = fs::read_symlink(procDir / "fd" / fd, ec).string();
    return !ec && to.rfind("/dev/dri/", 0) == 0;
  }

  // Every DRM client of every process, keyed by pid, device and client id. Only descriptors
  // that are DRM files have their fdinfo read, and no further than such a file runs: other
  // descriptors' fdinfo (an inotify one lists every watch) can be megabytes.
  std::map<std::string, Client> scanClients() {
    std::map<std::string, Client> out;
    std::error_code ec;
    // without the DRM core loaded no process can hold a DRM file: the walk over every
    // descriptor of every process would find nothing
    if (!fs::is_directory(sys_ / "class" / "drm", ec)) return out;
    for (auto& p : fs::directory_iterator(proc_, ec)) {
      std::string ps = p.path().filename().string();
      if (ps.empty() || !std::isdigit(static_cast<unsigned char>(ps[0]))) continue;
      uint32_t pid = static_cast<uint32_t>(std::strtoul(ps.c_str(), nullptr, 10));
      std::error_code fec;
      for (auto& f : fs::directory_iterator(p.path() / "fdinfo", fec)) {
        if (!drmDescriptor(p.path(), f.path().filename().string())) continue;
        InFile in(f.path());
        std::string line, pdev, clientID;
        std::map<std::string, uint64_t> eng;
        uint64_t vram = 0;
        bool drm = false;
        for (int lines = 0; lines < kFdinfoLines && std::getline(in, line); ++lines) {
          auto colon = line.find(':');
          if (colon == std::string::npos) continue;
          std::string k = line.substr(0, colon);
          std::string v = line.substr(colon + 1);
          size_t b = v.find_first_not_of(" \t");
          v = b == std::string::npos ? "" : v.substr(b);
          if (k == "drm-driver") drm = true;
          else if (k == "drm-pdev") pdev = v;
          else if (k == "drm-client-id") clientID = v;
          else if (k.rfind("drm-engine-", 0) == 0 && k != "drm-engine-capacity")
            eng[k.substr(11)] = std::strtoull(v.c_str(), nullptr, 10);
          else if (k == "drm-memory-vram" || k == "drm-resident-vram") {
            uint64_t n = std::strtoull(v.c_str(), nullptr, 10);
            if (v.find("MiB") != std::string::npos) n <<= 20;
            else if (v.find("KiB") != std::string::npos) n <<= 10;
            vram = std::max(vram, n);
          }
        }
        if (!drm) continue;
        std::string key = ps + "|" + pdev + "|" + (clientID.empty() ? f.path().filename().string() : clientID);
        auto& c = out[key];  // several descriptors of one client report the same figures
        c.pid = pid;
        c.pdev = pdev;
        c.engineNs = eng;
        c.vram = vram;
      }
    }
    return out;
  }

  static constexpr int64_t kSamePass = 1'000'000'000;  // ns; the watch passes every 2 s
  static constexpr int kFdinfoLines = 256;            // a DRM file's fdinfo has a few dozen
  fs::path sys_, proc_;
  std::function<int64_t()> now_;
  std::mutex mu_;
  int64_t lastNs_ = 0;
  std::map<std::string, Client> lastClients_;
  std::vector<fs::path> pciIDs_;
  std::map<uint64_t, std::string> names_;
};

}  // namespace

Error journalUnread(std::string_view errors) {
  // Without the right to the system's journal, journalctl shows only the caller's own
  // (which holds no kernel messages) and still ends well; only its notice tells. A notice
  // that some files, or other users' messages, were left out keeps the kernel's readable.
  for (size_t at = 0; at < errors.size();) {
    size_t end = std::min(errors.find('\n', at), errors.size());
    std::string_view line = errors.substr(at, end - at);
    at = end + 1;
    bool unread = line.find("No journal files were opened due to insufficient permissions") != line.npos ||
                  line.find("No journal files were found") != line.npos ||
                  (line.find("not seeing messages from") != line.npos && line.find("the system") != line.npos);
    if (unread) return Error::make("journalctl: " + std::string(line));
  }
  return {};
}

namespace {

// The driver messages are matched by hand: a journal line is outside text of any length.

// The number of "NVRM: Xid (<anything but ")">): <digits>", or -1.
int xidOf(std::string_view msg) {
  static constexpr std::string_view head = "NVRM: Xid (";
  size_t close = 0;
  for (size_t p = msg.find(head); p != std::string_view::npos; p = msg.find(head, p + 1)) {
    // heads before one ")" share it: it is looked for again only past it, so the text is read once
    if (close < p + head.size()) close = msg.find(')', p + head.size());
    if (close == std::string_view::npos) return -1;
    if (msg.substr(close + 1, 2) != ": ") continue;
    size_t d = close + 3, e = d;
    while (e < msg.size() && msg[e] >= '0' && msg[e] <= '9') ++e;
    if (e > d) return static_cast<int>(toInt(msg.substr(d, e - d)));
  }
  return -1;
}

// The card of "NVRM: Xid (PCI:dddd:bb:dd): ..." (or without "PCI:"), as its slot with function 0:
// the Xid names the device, the GPU is its function 0. "" when the part in brackets is no slot.
std::string xidSlotOf(std::string_view msg) {
  static constexpr std::string_view head = "NVRM: Xid (";
  size_t at = msg.find(head);
  if (at == std::string_view::npos) return "";
  std::string_view s = msg.substr(at + head.size());
  if (s.starts_with("PCI:")) s.remove_prefix(4);
  auto hex = [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'); };
  if (s.size() < 13 || s[4] != ':' || s[7] != ':' || s[10] != ')') return "";
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!hex(s[i])) return "";
  std::string slot(s.substr(0, 10));
  for (char& ch : slot) ch = (ch >= 'A' && ch <= 'F') ? static_cast<char>(ch - 'A' + 'a') : ch;
  return slot + ".0";
}

// Whether some line of the message holds "amdgpu" with a text after it that found accepts.
template <class Found>
bool afterAmdgpu(std::string_view msg, Found found) {
  for (size_t b = 0; b < msg.size();) {
    size_t e = msg.find_first_of("\r\n", b);
    if (e == std::string_view::npos) e = msg.size();
    std::string_view line = msg.substr(b, e - b);
    b = e + 1;
    if (size_t a = line.find("amdgpu"); a != std::string_view::npos && found(line.substr(a + 6))) return true;
  }
  return false;
}

// "ring <name> timeout"
bool ringTimeout(std::string_view rest) {
  for (size_t r = rest.find("ring "); r != std::string_view::npos; r = rest.find("ring ", r + 1)) {
    size_t n = r + 5, m = n;
    while (m < rest.size() && kBlanks.find(rest[m]) == std::string_view::npos) ++m;
    if (m > n && rest.substr(m, 8) == " timeout") return true;
  }
  return false;
}

bool holds(std::string_view rest, std::string_view part) { return rest.find(part) != std::string_view::npos; }

// 1 ring time-out, 2 reset, 3 page fault; 0 for none.
int amdEventOf(std::string_view msg) {
  if (afterAmdgpu(msg, ringTimeout)) return 1;
  if (afterAmdgpu(msg, [](std::string_view r) { return holds(r, "GPU reset"); })) return 2;
  if (afterAmdgpu(msg, [](std::string_view r) { return holds(r, "page fault") || holds(r, "VM_L2_PROTECTION_FAULT"); }))
    return 3;
  return 0;
}

// The device of "amdgpu 0000:03:00.0: ...", the prefix the kernel puts before a device's lines.
std::string amdSlotOf(std::string_view msg) {
  auto hex = [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); };
  for (size_t a = msg.find("amdgpu "); a != std::string_view::npos; a = msg.find("amdgpu ", a + 1)) {
    std::string_view s = msg.substr(a + 7, 13);  // dddd:bb:dd.f and its colon
    if (s.size() < 13 || s[4] != ':' || s[7] != ':' || s[10] != '.' || s[12] != ':') continue;
    bool ok = true;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11}) ok = ok && hex(s[i]);
    if (ok) return std::string(s.substr(0, 12));
  }
  return "";
}

}  // namespace

std::vector<DriverEvent> parseKernelLog(std::string_view text) {
  std::vector<DriverEvent> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // most kernel messages are no driver's: skip them before decoding
    if (line.find("NVRM") == std::string_view::npos && line.find("amdgpu") == std::string_view::npos) continue;
    auto j = parseJSON(line);
    if (!j.ok() || !j.value.is_object()) continue;
    std::string msg = jstr(j.value, "MESSAGE");
    std::string ts = jstr(j.value, "__REALTIME_TIMESTAMP");
    if (msg.empty() || ts.empty()) continue;
    // a stamp past what a time point holds is a line that does not read
    int64_t us = 0;
    using tp = std::chrono::system_clock::time_point;
    constexpr int64_t maxUs = std::chrono::duration_cast<std::chrono::microseconds>(tp::max().time_since_epoch()).count();
    if (!parseInt(ts, us) || us < 0 || us > maxUs) continue;
    DriverEvent ev;
    ev.at = tp(std::chrono::microseconds(us));
    if (int xid = xidOf(msg); xid >= 0) {
      ev.driver = "nvidia";
      ev.id = xid;
      ev.slot = xidSlotOf(msg);
    } else if (int amd = amdEventOf(msg); amd > 0) {
      ev.driver = "amdgpu", ev.id = amd;
      ev.slot = amdSlotOf(msg);
    } else {
      continue;
    }
    ev.text = msg;
    out.push_back(std::move(ev));
  }
  return out;
}

std::unique_ptr<GpuSystem> newLinuxGpuSystem(fs::path sys, fs::path proc, std::function<int64_t()> monotonicNs,
                                             std::vector<fs::path> pciIDs) {
  if (pciIDs.empty()) pciIDs = {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"};
  return std::make_unique<LinuxGpu>(std::move(sys), std::move(proc), std::move(monotonicNs), std::move(pciIDs));
}

GpuSystem& systemGpu() {
  static auto* g = newLinuxGpuSystem().release();
  return *g;
}

}  // namespace tavro::platform
