#include "panel/applied.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "core/init_values.hpp"
#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/strings.hpp"

namespace tavro {

static auto fieldsOf(JsonOf<sampling>) {
  using S = sampling;
  return std::tuple{jfield("id", &S::id),   jfield("name", &S::name), jfield("steps", &S::steps),
                    jfield("cfg", &S::cfg), jfield("fps", &S::fps),   jfield("sampler", &S::sampler),
                    jfield("style", &S::style)};
}

namespace {

std::string onOff(bool on) { return on ? T("вкл") : T("выкл"); }

struct SamplingEdit {
  std::string name;
  sampling fast, best;
};

auto fieldsOf(JsonOf<SamplingEdit>) {
  return std::tuple{jfield("name", &SamplingEdit::name), jfield("fast", &SamplingEdit::fast),
                    jfield("best", &SamplingEdit::best)};
}

struct SamplingLLM {
  std::string tag, name;
};

auto fieldsOf(JsonOf<SamplingLLM>) {
  return std::tuple{jfield("tag", &SamplingLLM::tag), jfield("name", &SamplingLLM::name)};
}

struct SamplingCatalog {
  std::vector<sampling> image, video;
  SamplingEdit edit;
  std::vector<SamplingLLM> llm;
};

auto fieldsOf(JsonOf<SamplingCatalog>) {
  using C = SamplingCatalog;
  return std::tuple{jfield("image", &C::image), jfield("video", &C::video), jfield("edit", &C::edit),
                    jfield("llm", &C::llm)};
}

SamplingCatalog parseSampling(const fs::path& file) {
  SamplingCatalog c;
  auto text = readFile(file);
  if (!text.ok()) return c;
  auto doc = parseJSON(text.value);
  if (doc.ok()) jtake(doc.value, c);
  return c;
}

// The summary is built for every poll of every open page: the file is parsed once per change.
SamplingCatalog readSampling(const fs::path& file) {
  static std::mutex mu;
  static fs::path lastFile;
  static FileStamp lastStamp;
  static std::shared_ptr<const SamplingCatalog> last;
  FileStamp st = fileStamp(file);
  {
    std::lock_guard l(mu);
    if (last && lastFile == file && lastStamp == st) return *last;
  }
  auto parsed = std::make_shared<const SamplingCatalog>(parseSampling(file));
  std::lock_guard l(mu);
  lastFile = file, lastStamp = st, last = parsed;
  return *parsed;
}

// A valve's value as the tools take it: without blanks, in small letters.
std::string asTheToolReads(const std::string& value) { return lower(trim(value)); }

// The picture generator the images tool takes for its default valve: the id or name said, then
// the first whose id or name holds the words, then for a style word the first of that style,
// else the first of the catalog.
const sampling* imageEntry(const std::vector<sampling>& list, const std::string& value) {
  if (list.empty()) return nullptr;
  std::string w = asTheToolReads(value);
  for (const sampling& s : list)
    if (w == lower(s.id) || w == lower(s.name)) return &s;
  if (!w.empty())
    for (const sampling& s : list)
      if (lower(s.id).find(w) != std::string::npos || lower(s.name).find(w) != std::string::npos) return &s;
  if (w == "anime" || w == "illustration" || w == "manga" || w == "tags")
    for (const sampling& s : list)
      if (s.style == "anime") return &s;
  return &list.front();
}

// The video model the images tool takes for its valve: the id said, then the first whose name
// holds the words, else the first of the catalog.
const sampling* videoEntry(const std::vector<sampling>& list, const std::string& value) {
  if (list.empty()) return nullptr;
  std::string w = asTheToolReads(value);
  if (w.empty()) return &list.front();
  for (const sampling& s : list)
    if (lower(s.id) == w) return &s;
  for (const sampling& s : list)
    if (lower(s.name).find(w) != std::string::npos) return &s;
  return &list.front();
}

// The entry's name and sampler text; the value alone when the catalog has no entries.
std::pair<std::string, std::string> entryParts(const sampling* entry, const std::string& value) {
  if (!entry) return {value, ""};
  return {entry->name, entry->text()};
}

std::string presetLabel(const std::string& preset) {
  std::string want = preset.empty() ? "local" : preset;
  std::string localLabel;
  for (const auto& l : presetLabels()) {
    if (l.value == want) return T(l.label);
    if (l.value == "local") localLabel = T(l.label);
  }
  // an unknown preset falls back to the local one, as the chat does
  return localLabel;
}

}  // namespace

std::string sampling::text() const {
  std::vector<std::string> parts;
  if (steps > 0) parts.push_back(format(T("%g шагов"), steps));
  if (cfg > 0) parts.push_back(format("CFG %g", cfg));
  if (!sampler.empty()) parts.push_back(sampler);
  if (fps > 0) parts.push_back(format(T("%g кадр/с"), fps));
  return joinNonEmpty(" · ", parts);
}

std::string keepAliveText(const std::string& value) {
  if (value.empty()) return value;
  if (value.back() == 'm') return value.substr(0, value.size() - 1) + T(" мин");
  if (value.back() == 'h') return value.substr(0, value.size() - 1) + T(" ч");
  return value;
}

std::string joinNonEmpty(const std::string& separator, const std::vector<std::string>& parts) {
  std::string out;
  bool first = true;
  for (const auto& p : parts) {
    if (p.find_first_not_of(kBlanks) == std::string::npos) continue;
    if (!first) out += separator;
    out += p;
    first = false;
  }
  return out;
}

std::vector<appliedGroup> applied(const AppliedInputs& in) {
  static const Config empty;
  const Config& cfg = in.cfg ? *in.cfg : empty;
  const Tuning& t = in.tuning;
  SamplingCatalog cat = readSampling(in.catalogFile);

  appliedGroup hw{T("Профиль под это железо"), {}};
  hw.items.push_back({T("Профиль"), (t.Auto ? T("автоматически → ") : T("вручную: ")) + tierLabel(t.Tier),
                      T("Настройки → Генерация → Профиль GPU")});
  std::string gpu = in.card.name.empty() ? T("видеокарта не определена") : in.card.name;
  if (in.card.vram > 0) gpu += format(T(", %.0f ГБ"), static_cast<double>(in.card.vram) / 1024.0);
  else if (!in.card.vendor.empty()) gpu += ", " + T("объём видеопамяти неизвестен");
  hw.items.push_back({T("Видеокарта"), gpu, ""});
  std::string zimage = t.ImageUnet == "z_image_turbo_bf16.safetensors" ? T("bf16 — полная точность")
                                                                        : T("int8 — экономит видеопамять");
  if (t.AMD) zimage += " · Radeon (ROCm)";
  hw.items.push_back({T("Картинки Z-Image"), zimage, ""});
  hw.items.push_back({T("Видео"), format(T("%s · %d кадров за проход"), t.VideoRes, t.VideoSegment),
                      T("720p — когда в запросе просят «высокое качество»")});
  hw.items.push_back(
      {"3D", format(T("сетка %d, высокая до %d · блок декодера %d"), t.OctreeNorm, t.MaxOctree, t.Chunks), ""});
  hw.items.push_back({T("Локальная LLM в памяти"),
                      format(T("%s · контекст %dk · держится %s"),
                             t.UnloadLLM ? T("выгружается на время генерации") : T("остаётся в видеопамяти"),
                             t.CtxLen / 1024, keepAliveText(t.KeepAlive)),
                      ""});

  appliedGroup models{T("Модели по умолчанию"), {}};
  // the one the chat got, which falls back when the chosen one is unavailable
  std::string given = in.chatPreset.rfind("tavro-", 0) == 0 ? in.chatPreset.substr(6) : "";
  std::string chat = presetLabel(given.empty() ? cfg.get(settings::DefaultPreset) : given);
  if (!in.localModel.empty()) {
    std::string name = in.localModel;
    for (auto& m : cat.llm)
      if (m.tag == in.localModel) {
        name = m.name;
        break;
      }
    chat += " · " + name;
  }
  models.items.push_back({T("Чат"), chat, ""});
  std::string imageID = cfg.getOr(settings::ImageModel);
  auto [imageName, imageText] = entryParts(imageEntry(cat.image, imageID), imageID);
  models.items.push_back(
      {T("Картинки"), joinNonEmpty(" · ", {imageName, imageText}), T("в чате можно назвать другую модель")});
  bool best = asTheToolReads(cfg.getOr(settings::EditQuality)) == "best";
  models.items.push_back({T("Правка"),
                          joinNonEmpty(" · ", {cat.edit.name, best ? "best" : "fast",
                                               (best ? cat.edit.best : cat.edit.fast).text()}),
                          ""});
  std::string videoID = cfg.getOr(settings::VideoModel);
  auto [videoName, videoText] = entryParts(videoEntry(cat.video, videoID), videoID);
  // as the tuning takes it: a resolution it knows, else the profile's
  std::string res = cfg.get(settings::VideoRes);
  if (!videoPixels().count(res)) res = t.VideoRes + T(" (по профилю)");
  models.items.push_back({T("Видео"), joinNonEmpty(" · ", {videoName, res, videoText}), ""});
  models.items.push_back({T("Улучшатель промптов"), onOff(cfg.get(settings::PromptEnhancer)), ""});
  models.items.push_back({T("Память и вкусы"), onOff(cfg.get(settings::Learning)), ""});
  // the switch as the game pause itself reads it: on unless "false"
  models.items.push_back({T("Пауза во время игр"), onOff(cfg.get(settings::GpuPause)), ""});
  return {hw, models};
}

ojson appliedJSON(const std::vector<appliedGroup>& groups) {
  ojson out = ojson::array();
  for (const auto& g : groups) {
    ojson items = ojson::array();
    for (const auto& i : g.items) {
      ojson row{{"k", i.k}, {"v", i.v}};
      if (!i.hint.empty()) row["hint"] = i.hint;
      items.push_back(std::move(row));
    }
    out.push_back(ojson{{"title", g.title}, {"items", std::move(items)}});
  }
  return out;
}

}  // namespace tavro
