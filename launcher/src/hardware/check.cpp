// The driver and model check and the hardware requirements.
#include "hardware/hardware.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/strings.hpp"

namespace tavro {

namespace {
// The Radeon cards that ROCm's PyTorch runs on, by PCI device id. The system's id database
// names new cards late or not at all, and an older one names one chip for several cards
// (0x7480: "RX 7700S/7600S"), so only the id decides; the names are for showing.
struct RadeonModel {
  uint32_t device;
  const char* name;
};
const RadeonModel kAMDModels[] = {
    {0x744c, "AMD Radeon RX 7900 XT/7900 XTX/7900 GRE"},
    {0x7448, "AMD Radeon PRO W7900"},
    {0x744a, "AMD Radeon PRO W7900 Dual Slot"},
    {0x7449, "AMD Radeon PRO W7800 48GB"},
    {0x745e, "AMD Radeon PRO W7800"},
    {0x747e, "AMD Radeon RX 7700 XT/7800 XT"},
    {0x7470, "AMD Radeon PRO W7700"},
    {0x7550, "AMD Radeon RX 9070/9070 XT/9070 GRE"},
    {0x7551, "AMD Radeon AI PRO R9700"},
    {0x7590, "AMD Radeon RX 9060 XT"},
};
constexpr const char* kMinAdrenalin = "26.2.2";
constexpr int64_t kMinNvidiaMajor = 580;
}  // namespace

bool isAMD(const std::string& name) {
  std::string up = upper(name);
  return contains(up, "RADEON") || up.starts_with("AMD ");
}

bool amdSupported(uint32_t deviceID) { return !radeonName(deviceID).empty(); }

std::string radeonName(uint32_t deviceID) {
  for (const auto& m : kAMDModels)
    if (m.device == deviceID) return m.name;
  return "";
}

bool GPU::usable() const { return Vendor == "nvidia" || amdSupported(DeviceID); }

bool versionAtLeast(const std::string& have, const std::string& want) {
  auto h = split(have, '.'), w = split(want, '.');
  for (size_t i = 0; i < w.size(); ++i) {
    int64_t hv = i < h.size() ? toInt(trim(h[i])) : 0;
    int64_t wv = toInt(w[i]);
    if (hv != wv) return hv > wv;
  }
  return true;
}

Error GPU::check() const {
  if (Vendor == "amd") {
    if (!amdSupported(DeviceID))
      return Error::make(format(T("%s не поддерживается: PyTorch для Radeon (ROCm) работает на RX 7700, "
                                  "7800, 7900, 9060 XT и 9070. На этой видеокарте картинки и 3D не сделать"),
                                Name));
    if (std::count(DriverVersion.begin(), DriverVersion.end(), '.') == 2 &&
        !versionAtLeast(DriverVersion, kMinAdrenalin))
      return Error::make(format(T("драйвер AMD Adrenalin %s слишком старый: нужен %s или новее (ROCm 7.2). Обновите "
                                  "драйвер и нажмите «Установить» ещё раз"),
                                DriverVersion, kMinAdrenalin));
    return {};
  }
  if (Vendor == "nvidia") {
    // nouveau (or no driver) runs the screen but not CUDA: say so before gigabytes of it download
    if (KernelDriver != "nvidia")
      return Error::make(format(T("%s работает без драйвера NVIDIA (драйвер ядра: %s): для PyTorch cu130 нужен драйвер "
                                  "NVIDIA 580 или новее. Установите его и нажмите «Установить» ещё раз"),
                                Name, KernelDriver.empty() ? "—" : KernelDriver));
    // the library is newer than the module still loaded: the update is done, the restart is not
    if (ToolError.find("Driver/library version mismatch") != std::string::npos)
      return Error::make(T("драйвер NVIDIA обновлён, но ещё не загружен (Driver/library version mismatch): "
                           "перезагрузите ПК и нажмите «Установить» ещё раз"));
    int64_t major = toInt(DriverVersion.substr(0, DriverVersion.find('.')));
    if (major < 1)
      return Error::make(T("не удалось узнать версию драйвера NVIDIA: нужен 580 или новее (PyTorch cu130). Проверьте "
                           "драйвер (nvidia-smi) и нажмите «Установить» ещё раз"));
    if (major < kMinNvidiaMajor)
      return Error::make(format(T("драйвер NVIDIA %s слишком старый: нужен 580 или новее (PyTorch cu130). Обновите "
                                  "драйвер и нажмите «Установить» ещё раз"),
                                DriverVersion));
  }
  return {};
}

Verdict hardwareVerdict(int64_t vram, int64_t ram) {
  std::vector<std::string> reasons;
  if (vram >= 1 && vram <= 7599) reasons.push_back(format(T("видеопамять %.0f ГБ при минимуме 8"), vram / 1024.0));
  if (ram >= 1 && ram <= 14999) reasons.push_back(format(T("оперативная память %.0f ГБ при минимуме 16"), ram / 1024.0));
  if (!reasons.empty()) {
    std::string text = T("ниже минимума: ");
    for (size_t i = 0; i < reasons.size(); ++i) text += (i ? ", " : "") + reasons[i];
    return {text, false};
  }
  if (vram < 15500 || ram < 31000) return {T("минимум выполнен"), true};
  return {T("выше рекомендуемого"), true};
}

std::vector<sRow> requirementsRows() {
  return {
      {T("Система"), T("Linux, 64-бит"), ""},
      {T("Видеокарта"),
       T("NVIDIA GeForce RTX, драйвер 580+\nили AMD Radeon RX 7700 / 7800 / 7900, 9060 XT, 9070 с ROCm 7.2"),
       ""},
      {T("Видеопамять"), T("от 8 ГБ, рекомендуется 16–24 ГБ"), ""},
      {T("Оперативная память"), T("от 16 ГБ, рекомендуется 32–64 ГБ"), ""},
      {T("Диск"), T("70 ГБ свободно на SSD"), ""},
  };
}

}  // namespace tavro
