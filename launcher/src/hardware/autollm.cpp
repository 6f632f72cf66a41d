// The automatic local model.
#include "core/catalog.hpp"
#include "hardware/hardware.hpp"
#include "hardware/tune.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/strings.hpp"

namespace tavro {

// The first match wins, so short RAM outranks the card: 24 GiB of video memory with 12 GiB of RAM
// still gives gemma4-e4b. Unknown video memory (0) gives gemma4-12b, while a known 8 GiB falls
// through to gemma4-e4b. RAM of 0 skips the first test but fails the two that need 48 or 30.
AutoChoice autoLLM(int64_t vram, int64_t ram, const Catalog& cat, bool cardKnown) {
  double V = vram / 1024.0, R = ram / 1024.0;
  const char* id = ram > 0 && R < 15     ? "gemma4-e4b"
                   : vram == 0           ? "gemma4-12b"
                   : V >= 30 && R >= 48  ? "gemma4-31b"
                   : V >= 20 && R >= 30  ? "gemma4-26b"
                   : V >= 10             ? "gemma4-12b"
                                         : "gemma4-e4b";
  AutoChoice c;
  // The entry stays unset here, which localModel turns into an empty string; front() below needs a
  // catalog that is not empty.
  if (cat.LLM.empty()) return c;
  const CatalogLLM* pick = nullptr;
  for (auto& m : cat.LLM)
    if (m.ID == id) pick = &m;
  if (!pick) pick = &cat.LLM.front();
  c.entry = *pick;
  c.reason = vram != 0   ? format(T("%.0f ГБ видеопамяти, %.0f ГБ оперативной → %s"), V, R, pick->Name)
             : cardKnown ? format(T("объём видеопамяти неизвестен → %s"), pick->Name)
                         : format(T("видеокарта ещё не определена → %s"), pick->Name);
  return c;
}

bool isAutoLLM(const std::string& setting) {
  std::string v = lower(trim(setting));
  return v.empty() || v == "auto";
}

std::string localModel(const Config& cfg, int64_t vram, int64_t ram, const Catalog& cat) {
  std::string v = trim(cfg.get(settings::LocalModel));
  // the chat server offers the name Ollama lists, and a preset or task model named otherwise is not found
  if (!isAutoLLM(v)) return ollamaListed(v);
  // Only the entry matters here; the reason text built beside it is dropped.
  auto choice = autoLLM(vram, ram, cat);
  return choice.entry ? choice.entry->Tag : "";
}

}  // namespace tavro
