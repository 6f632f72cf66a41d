/*
 * Checks a user's extra ComfyUI switches against a table before they are accepted. checkComfyArgs
 * walks the words from left to right, resolves each switch by findSwitch, refuses those the studio
 * keeps for itself, then gathers the values and compares them with the permitted choices. The walk
 * stops at the first problem and returns a translated message; an empty Error means the whole text
 * passed.
 */
#include "core/comfy_args.hpp"

#include <algorithm>

#include "core/settings.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"

namespace tavro {

// The table is built once, on the first call, and is constant afterwards, so references and
// pointers into it stay valid. Rows marked no must remain: without them a reserved switch would be
// reported as unknown, and a shortened name that fits both a reserved and a permitted switch would
// resolve to the permitted one.
const std::vector<ComfySwitch>& comfySwitches() {
  using K = ComfySwitch::Takes;
  constexpr bool ok = true, no = false;
  // no: the address, port, TLS and cross-origin rule the studio sets; its folders and the
  // code it loads (custom nodes, the manager, the front end, the cloud API base, the
  // database); and what ends the run or opens a browser on the PC
  static const std::vector<ComfySwitch> all{
      {"help", K::nothing, no},
      {"listen", K::maybeValue, no},
      {"port", K::value, no},
      {"tls-keyfile", K::value, no},
      {"tls-certfile", K::value, no},
      {"enable-cors-header", K::maybeValue, no},
      {"max-upload-size", K::value, ok},
      {"base-directory", K::value, no},
      {"extra-model-paths-config", K::values, no},
      {"output-directory", K::value, no},
      {"temp-directory", K::value, no},
      {"input-directory", K::value, no},
      {"auto-launch", K::nothing, no},
      {"disable-auto-launch", K::nothing, ok},
      {"cuda-device", K::value, ok},
      {"default-device", K::value, ok},
      {"cuda-malloc", K::nothing, ok},
      {"disable-cuda-malloc", K::nothing, ok},
      {"force-fp32", K::nothing, ok},
      {"force-fp16", K::nothing, ok},
      {"fp32-unet", K::nothing, ok},
      {"fp64-unet", K::nothing, ok},
      {"bf16-unet", K::nothing, ok},
      {"fp16-unet", K::nothing, ok},
      {"fp8_e4m3fn-unet", K::nothing, ok},
      {"fp8_e5m2-unet", K::nothing, ok},
      {"fp8_e8m0fnu-unet", K::nothing, ok},
      {"fp16-vae", K::nothing, ok},
      {"fp32-vae", K::nothing, ok},
      {"bf16-vae", K::nothing, ok},
      {"cpu-vae", K::nothing, ok},
      {"fp8_e4m3fn-text-enc", K::nothing, ok},
      {"fp8_e5m2-text-enc", K::nothing, ok},
      {"fp16-text-enc", K::nothing, ok},
      {"fp32-text-enc", K::nothing, ok},
      {"bf16-text-enc", K::nothing, ok},
      {"force-channels-last", K::nothing, ok},
      {"directml", K::maybeValue, ok},
      {"oneapi-device-selector", K::value, ok},
      {"disable-ipex-optimize", K::nothing, ok},
      {"supports-fp8-compute", K::nothing, ok},
      {"preview-method", K::value, ok, {"none", "auto", "latent2rgb", "taesd"}},
      {"preview-size", K::value, ok},
      {"cache-classic", K::nothing, ok},
      {"cache-lru", K::value, ok},
      {"cache-none", K::nothing, ok},
      {"cache-ram", K::maybeValue, ok},
      {"use-split-cross-attention", K::nothing, ok},
      {"use-quad-cross-attention", K::nothing, ok},
      {"use-pytorch-cross-attention", K::nothing, ok},
      {"use-sage-attention", K::nothing, ok},
      {"use-flash-attention", K::nothing, ok},
      {"disable-xformers", K::nothing, ok},
      {"force-upcast-attention", K::nothing, ok},
      {"dont-upcast-attention", K::nothing, ok},
      {"enable-manager", K::nothing, no},
      {"disable-manager-ui", K::nothing, no},
      {"enable-manager-legacy-ui", K::nothing, no},
      {"gpu-only", K::nothing, ok},
      {"highvram", K::nothing, ok},
      {"normalvram", K::nothing, ok},
      {"lowvram", K::nothing, ok},
      {"novram", K::nothing, ok},
      {"cpu", K::nothing, ok},
      {"reserve-vram", K::value, ok},
      {"async-offload", K::maybeValue, ok},
      {"disable-async-offload", K::nothing, ok},
      {"force-non-blocking", K::nothing, ok},
      {"default-hashing-function", K::value, ok, {"md5", "sha1", "sha256", "sha512"}},
      {"disable-smart-memory", K::nothing, ok},
      {"deterministic", K::nothing, ok},
      {"fast", K::values, ok, {"fp16_accumulation", "fp8_matrix_mult", "cublas_ops", "autotune"}},
      {"mmap-torch-files", K::nothing, ok},
      {"disable-mmap", K::nothing, ok},
      {"dont-print-server", K::nothing, ok},
      {"quick-test-for-ci", K::nothing, no},
      {"windows-standalone-build", K::nothing, no},
      {"disable-metadata", K::nothing, ok},
      {"disable-all-custom-nodes", K::nothing, no},
      {"whitelist-custom-nodes", K::values, no},
      {"disable-api-nodes", K::nothing, ok},
      {"multi-user", K::nothing, no},
      {"verbose", K::maybeValue, ok, {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"}},
      {"log-stdout", K::nothing, ok},
      {"front-end-version", K::value, no},
      {"front-end-root", K::value, no},
      {"user-directory", K::value, no},
      {"enable-compress-response-body", K::nothing, ok},
      {"comfy-api-base", K::value, no},
      {"database-url", K::value, no},
      {"models-directory", K::value, no},
  };
  return all;
}

namespace {

// Wrapping errBadSetting lets callers recognise a bad setting by its kind, whatever the language
// of the text.
Error refused(const std::string& text) { return Error::wrapped(text, errBadSetting()); }

// The switch a word names, as argparse finds it: the exact name, else the one switch the
// word begins; several: ambiguous (their names in `several`).
const ComfySwitch* findSwitch(std::string_view name, std::string& several) {
  const ComfySwitch* found = nullptr;
  size_t matches = 0;
  for (const auto& s : comfySwitches()) {
    // An exact name wins even when longer names begin with it. The list in several may be partly
    // filled by then: "cpu" passes the cpu-vae row first. Callers must therefore look at the
    // returned pointer before they look at several.
    if (s.name == name) return &s;
    // "low" fits only lowvram and resolves to it; "cache" fits cache-classic, cache-lru,
    // cache-none and cache-ram, so it is ambiguous.
    if (s.name.substr(0, name.size()) != name) continue;
    ++matches;
    found = &s;
    several += (several.empty() ? "--" : ", --") + std::string(s.name);
  }
  // After a single match the list is emptied, so a null result with names in it means ambiguous
  // and a null result without names means unknown.
  if (matches == 1) several.clear();
  return matches == 1 ? found : nullptr;
}

// A word argparse takes as a value rather than a switch: anything but a leading "-",
// except a negative number (the parser has no switch that looks like one).
bool valueWord(const std::string& w) {
  // An empty word is not a value. A word that starts with a minus goes on to the number test
  // below.
  if (w.empty() || w[0] != '-') return !w.empty();
  size_t i = 1, digits = 0;
  bool dot = false;
  for (; i < w.size(); ++i) {
    // One dot is accepted; a second one fails both tests and ends in false. So "-1" and "-.5" are
    // values, while "-1.2.3" and "-1e3" are not.
    if (w[i] == '.' && !dot) dot = true;
    else if (w[i] >= '0' && w[i] <= '9') ++digits;
    else return false;
  }
  // Without this a lone "-" or "-." would pass as a number.
  return digits > 0;
}

std::string joined(const std::vector<std::string_view>& v) {
  std::string out;
  for (auto x : v) out += (out.empty() ? "" : ", ") + std::string(x);
  return out;
}

}  // namespace

Error checkComfyArgs(std::string_view extra) {
  using Takes = ComfySwitch::Takes;
  std::vector<std::string> words = comfyArgWords(extra);
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // The length test also refuses a bare "--". A value that no switch before it has taken ends up
    // here too.
    if (w.size() < 3 || w.compare(0, 2, "--") != 0)
      return refused(format(T("Флаги запуска ComfyUI: %s — не флаг (флаги начинаются с «--»)"), w));
    // Only the first "=" separates, so a value may contain more of them. Without one, find gives
    // npos and typed is the whole word.
    size_t eq = w.find('=');
    std::string typed = w.substr(0, eq), name = typed.substr(2);
    std::string several;
    // A word such as "--=5" has an empty name. It is not looked up, since an empty prefix would
    // fit every switch in the table.
    const ComfySwitch* sw = name.empty() ? nullptr : findSwitch(name, several);
    if (!sw && !several.empty())
      return refused(format(T("Флаги запуска ComfyUI: %s подходит к нескольким флагам: %s"), typed, several));
    if (!sw) return refused(format(T("Флаги запуска ComfyUI: %s — такого флага у ComfyUI нет"), typed));
    // The test is on the resolved switch, so a shortened form like "--lis" is refused just as
    // "--listen" is.
    if (!sw->allowed)
      return refused(format(T("Флаги запуска ComfyUI: %s меняет адрес, порт, шифрование, доступ с других "
                              "сайтов, папки или расширения, а их задаёт студия"),
                            typed));
    // Values arrive either after "=" or as the words that follow. The "=" form gives exactly one,
    // which may not be empty, even for a switch that can take several.
    std::vector<std::string> values;
    if (eq != std::string::npos) {
      if (sw->takes == Takes::nothing)
        return refused(format(T("Флаги запуска ComfyUI: %s пишется без значения"), typed));
      values.push_back(w.substr(eq + 1));
      if (values.back().empty())
        return refused(format(T("Флаги запуска ComfyUI: после %s нужно значение"), typed));
    } else if (sw->takes != Takes::nothing) {
      // Taking a value moves i forward, so the outer loop does not see that word again. Unless the
      // switch takes several values, one is the limit: in "--preview-size 256 512" the 512 is left
      // for the next round and refused as not being a switch.
      while (i + 1 < words.size() && valueWord(words[i + 1])) {
        values.push_back(words[++i]);
        if (sw->takes != Takes::values) break;
      }
      // Only a switch that requires a value fails here; "--fast" and "--verbose" may stand alone.
      if (values.empty() && sw->takes == Takes::value)
        return refused(format(T("Флаги запуска ComfyUI: после %s нужно значение"), typed));
    }
    // Choices are compared with exact letter case: "--verbose DEBUG" passes and "--verbose debug"
    // is refused. One bad value among several is enough to refuse the text.
    for (const std::string& v : values)
      if (!sw->choices.empty() && std::find(sw->choices.begin(), sw->choices.end(), v) == sw->choices.end())
        return refused(format(T("Флаги запуска ComfyUI: %s не принимает %q; можно: %s"), typed, v, joined(sw->choices)));
  }
  return {};
}

}  // namespace tavro
