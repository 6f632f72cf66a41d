/*
 * Chooses the generation settings for a card: a preset by profile or video memory, then
 * corrections for main memory, the chosen language model and the video resolution. tuning() runs
 * the whole chain, from tuningForRAM through withLLM to withVideoRes. Each of these steps ends in
 * describe(), so the user's summary matches the fields at that point.
 */
#include "hardware/tune.hpp"

#include "hardware/hardware.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/strings.hpp"

namespace tavro {

namespace {

// Arguments are positional, and neighbours share a type: swapping maxOctree and octreeNorm would
// still compile.
Tuning tier(const char* name, int64_t chunks, int64_t maxOctree, int64_t octreeNorm, bool unload, const char* keep,
            int64_t ctx, const char* manifest, const char* unet, const char* clip, int64_t segment, const char* res) {
  Tuning t;
  t.Tier = name;
  t.Chunks = chunks;
  t.MaxOctree = maxOctree;
  t.OctreeNorm = octreeNorm;
  t.UnloadLLM = unload;
  t.KeepAlive = keep;
  t.CtxLen = ctx;
  t.Manifest = manifest;
  t.ImageUnet = unet;
  t.ImageClip = clip;
  t.VideoSegment = segment;
  t.VideoRes = res;
  return t;
}

constexpr const char* kUnetInt8 = "z_image_turbo_int8_convrot.safetensors";
constexpr const char* kUnetBF16 = "z_image_turbo_bf16.safetensors";
constexpr const char* kClipFP8 = "qwen_3_4b_fp8_mixed.safetensors";
constexpr const char* kClipFull = "qwen_3_4b.safetensors";

// True when the language model sits wholly or partly in main memory, which exempts it from
// unloading in withLLM.
bool offCard(const std::string& place) { return place == "split" || place == "ram"; }

}  // namespace

// Built on the first call and shared afterwards, so callers change a copy. The "12gb" entry must
// stay: tuningForRAM falls back on it through at(), which throws when the key is absent.
const std::map<std::string, Tuning>& tiers() {
  static const std::map<std::string, Tuning> t = {
      {"8gb", tier("8gb", 8000, 384, 320, true, "2m", 32768, "12gb", kUnetInt8, kClipFP8, 49, "360p")},
      {"12gb", tier("12gb", 20000, 512, 384, true, "5m", 65536, "12gb", kUnetInt8, kClipFP8, 81, "480p")},
      {"16gb", tier("16gb", 32000, 512, 448, true, "10m", 65536, "12gb", kUnetInt8, kClipFP8, 81, "540p")},
      {"24gb", tier("24gb", 64000, 512, 512, false, "30m", 65536, "24gb", kUnetInt8, kClipFP8, 81, "540p")},
      {"4090", tier("4090", 64000, 512, 512, false, "30m", 65536, "4090", kUnetBF16, kClipFull, 81, "540p")},
  };
  return t;
}

const std::map<std::string, int64_t>& videoPixels() {
  static const std::map<std::string, int64_t> v = {{"360p", 235520}, {"480p", 399360}, {"540p", 522240}};
  return v;
}

int64_t totalRAMMB() { return totalRAMMB(platform::systemGpu()); }

// 0 stands for unknown, and tuningForRAM then leaves out its low-memory limits.
int64_t totalRAMMB(platform::GpuSystem& sys) {
  auto m = sys.memory();
  return m.ok ? static_cast<int64_t>(m.total >> 20) : 0;
}

std::string tierForGPU(int64_t vram, const std::string& name) {
  std::string up = upper(name);
  // the 4090 tier's models fit 24 GB: a 4090 Laptop GPU (16 GB) goes by its memory
  if (contains(up, "5090") || (contains(up, "4090") && vram >= 20000)) return "4090";
  // The limits lie below the nominal sizes, since cards may report a little less: 12282 MiB passes
  // 10500 but not 14500 and gets "12gb".
  if (vram >= 20000) return "24gb";
  if (vram >= 14500) return "16gb";
  if (vram >= 10500) return "12gb";
  return "8gb";
}

Tuning tuningForRAM(const std::string& profile, const std::string& chunks, int64_t vram, const std::string& name,
                    int64_t ram) {
  bool automatic = profile.empty() || profile == "auto";
  // An automatic profile with unknown video memory takes "12gb" without looking at the name. A
  // profile missing from the table gets the same preset, but Auto stays false.
  std::string want = automatic ? (vram != 0 ? tierForGPU(vram, name) : "12gb") : profile;
  auto it = tiers().find(want);
  Tuning t = it != tiers().end() ? it->second : tiers().at("12gb");
  t.VramMB = vram;
  t.RamMB = ram;
  t.Auto = automatic;
  t.AMD = isAMD(name);
  // Applies to a profile chosen by hand as well. 16384 MiB of main memory triggers it, 24576 does
  // not, and 0 is unknown.
  if (ram > 0 && ram <= 23999) {
    t.KeepAlive = "1m";
    t.CtxLen = 32768;
    t.UnloadLLM = true;
  }
  // A positive whole number replaces the preset's chunk count; other text, or 0, keeps it.
  if (int64_t n; parseInt(chunks, n) && n > 0) t.Chunks = n;
  t.describe();
  return t;
}

Tuning tuningFor(const std::string& profile, const std::string& chunks, int64_t vram, const std::string& name) {
  return tuningForRAM(profile, chunks, vram, name, totalRAMMB());
}

Tuning tuning(const Config& cfg, const CardInfo& card, int64_t ram, const Catalog& cat) {
  Tuning t = tuningForRAM(cfg.get(settings::GpuProfile), cfg.text(settings::MeshNumChunks), card.vram, card.name, ram);
  // Must be set before withLLM, which reads the placement to decide on unloading.
  t.LLMPlace = cfg.llmPlacement();
  t.withLLM(cat.LLMByTag(localModel(cfg, card.vram, ram, cat)));
  t.withVideoRes(cfg.get(settings::VideoRes));
  return t;
}

// A model placed off the card is never unloaded, even if the preset or low main memory asked for
// it. Otherwise this can only switch unloading on: with 24564 MiB, a VramGB of 14 needs (14 + 12)
// * 1024 = 26624 and unloads, while 11 needs 23552 and stays. A null entry leaves the name and the
// preset's choice alone.
void Tuning::withLLM(const CatalogLLM* entry) {
  if (offCard(LLMPlace)) UnloadLLM = false;
  if (entry) {
    LLM = entry->Name;
    if (!offCard(LLMPlace) && VramMB > 0 && !UnloadLLM && (entry->VramGB + 12) * 1024 > static_cast<double>(VramMB))
      UnloadLLM = true;
  }
  describe();
}

void Tuning::withVideoRes(const std::string& res) {
  // An empty or unknown resolution keeps the one from the preset.
  if (videoPixels().count(res)) VideoRes = res;
  auto it = videoPixels().find(VideoRes);
  if (it != videoPixels().end()) {
    VideoPixels = it->second;
  } else {
    // Repeats the "480p" entry of videoPixels(), so both must change together.
    VideoRes = "480p";
    VideoPixels = 399360;
  }
  describe();
}

std::string tierLabel(const std::string& tier) {
  if (tier == "4090") return "RTX 4090";
  if (tier == "8gb") return T("до 10 ГБ");
  if (tier == "12gb") return T("12 ГБ");
  if (tier == "16gb") return T("16 ГБ");
  if (tier == "24gb") return T("24 ГБ+");
  return "";
}

// Rebuilds the text from the fields, so it has to run again after any of them changes. Placement
// is tested before UnloadLLM because it decides the wording on its own.
void Tuning::describe() {
  std::string mode = Auto ? T("автоматически") : T("вручную");
  std::string images = ImageUnet == kUnetBF16 ? T("картинки bf16 (полная точность)") : T("картинки int8");
  if (AMD) images = T("Radeon (ROCm) · ") + images;
  std::string video = VideoRes.empty() ? "" : T(" · видео ") + VideoRes;
  std::string model;
  if (LLMPlace == "ram") model = T("локальная LLM в оперативной памяти");
  else if (LLMPlace == "split") model = T("локальная LLM в видеопамяти и оперативной");
  else if (UnloadLLM) model = T("локальная LLM выгружается на время генерации");
  else model = T("локальная LLM остаётся в видеопамяти");
  if (!LLM.empty()) model = LLM + " — " + model;
  // Arguments must follow the order of the placeholders, OctreeNorm before MaxOctree. A CtxLen of
  // 65536 prints as 64k.
  Description = format(T("%s: %s · %s%s · сетка %d, high до %d · чанк 3D %d · %s · контекст LLM %dk"), mode,
                       tierLabel(Tier), images, video, OctreeNorm, MaxOctree, Chunks, model, CtxLen / 1024);
}

}  // namespace tavro
