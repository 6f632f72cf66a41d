// The driver and model check and the hardware requirements.
#include "hardware/hardware.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/strings.hpp"

namespace tavro {

namespace {
const char* const kAMDModels[] = {"RX 7900", "RX 7800", "RX 7700",   "RX 9070",  "RX 9060",
                                  "AI PRO R9700", "PRO W7900", "PRO W7800", "PRO W7700"};
constexpr const char* kMinAdrenalin = "26.2.2";
constexpr int64_t kMinNvidiaMajor = 580;
}  // namespace

bool isAMD(const std::string& name) {
  std::string up = upper(name);
  return contains(up, "RADEON") || up.starts_with("AMD ");
}

bool amdSupported(const std::string& name) {
  std::string up = upper(name);
  for (auto* m : kAMDModels)
    if (contains(up, m)) return true;
  return false;
}

bool GPU::usable() const { return Vendor == "nvidia" || amdSupported(Name); }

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
    if (!amdSupported(Name))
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
    int64_t major = toInt(DriverVersion.substr(0, DriverVersion.find('.')));
    if (major >= 1 && major < kMinNvidiaMajor)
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
