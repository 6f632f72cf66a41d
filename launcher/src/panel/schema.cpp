/*
 * Builds the settings pages as plain records from one SchemaInputs snapshot and turns them into
 * JSON. settingsPages runs the five page builders, which take their choices from the option
 * helpers and their state-dependent texts from the description helpers, then fills in the control
 * type of fields that left it empty. pagesJSON comes after that, since the field serializer writes
 * the type as it finds it. Nothing is kept between calls: a changed setting, catalogue or job text
 * shows up when the pages are built again from new inputs.
 */
#include "panel/schema.hpp"

#include <algorithm>
#include <cctype>

#include "core/init_values.hpp"
#include "hardware/tune.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/strings.hpp"

namespace tavro {

namespace {

namespace S = settings;

// The last four bytes, enough to tell keys apart: "abcd1234" gives "1234". The size test comes
// first because size() - 4 on a shorter string would wrap around and make substr throw.
std::string keyTail(const std::string& k) { return k.size() <= 4 ? k : k.substr(k.size() - 4); }

// Compares the option's value, not its label. The model lists use it to add a stored choice
// without listing it twice.
bool hasValue(const std::vector<sOpt>& opts, const std::string& v) {
  return std::any_of(opts.begin(), opts.end(), [&](const sOpt& o) { return o.V == v; });
}

// MiB to GiB as a fraction. Callers print it with %.0f, which rounds: 12282 MiB is 11.99 and is
// shown as 12, where integer division would show 11.
double gib(int64_t mib) { return static_cast<double>(mib) / 1024.0; }

std::string cardName(const CardInfo& c) { return c.name.empty() ? T("видеокарта не определена") : c.name; }

// A setting's options with their labels: the row's choices that have one, in the row's
// order; for a setting without choices, the values its labels suggest.
template <class V>
std::vector<sOpt> labelledOptions(Setting<V> s) {
  // The key decides which branch runs. A key without a row gives a null pointer here and is
  // handled like a setting without choices.
  const SettingRow* row = settingRow(s.key);
  std::vector<sOpt> out;
  if (row && row->kind == SettingKind::Choice) {
    // The row's choices drive the outer loop, so the order of the label table does not matter
    // here. A choice with no matching label is dropped silently: a choice added to the row needs a
    // label before it can be picked on the page.
    for (std::string_view choice : row->choices)
      for (const OptionLabel& l : optionLabels())
        if (l.setting == s.key && l.value == choice) out.push_back({l.value, shownLabel(l)});
  } else {
    // No list of choices exists to order by, so the options come out in the order of the label
    // table.
    for (const OptionLabel& l : optionLabels())
      if (l.setting == s.key) out.push_back({l.value, shownLabel(l)});
  }
  return out;
}

// The last text answers for whatever is neither "gpu" nor "split", so a further placement value
// needs its own branch or it will be described as leaving the whole card to generation.
std::string placementDesc(const std::string& value) {
  if (value == "gpu")
    return T("Быстрее всего. Когда модель не помещается рядом с генерацией, она выгружается на время картинок, видео "
             "и 3D и загружается снова после");
  if (value == "split")
    return T("На видеокарте только часть модели, ~13 ГБ видеопамяти всегда свободны для генерации; модель не "
             "выгружается. Ответы медленнее, чем целиком на видеокарте");
  return T("Вся видеокарта для генерации; модель не выгружается и не ждёт видеокарту. Ответы заметно медленнее, "
           "длинный запрос читается долго; нужна оперативная память на всю модель");
}

// Labels come from the shared table, while the descriptions are attached here by option value.
// They must therefore be looked up by V, never by position.
std::vector<sOpt> placementOptions() {
  std::vector<sOpt> out = labelledOptions(S::LlmPlacement);
  for (sOpt& o : out) o.D = placementDesc(o.V);
  return out;
}

// Offers the automatic router first, then the catalogue models whose ID ends in ":free", so
// "vendor/model:free" is taken and "vendor/model" is not. The length is tested before the suffix
// because size() - 5 would wrap for shorter IDs. With no catalogue loaded, the router entry still
// stands.
std::vector<sOpt> freeOptions(const SchemaInputs& in) {
  std::vector<sOpt> out{{"openrouter/free", T("openrouter/free — выбирает бесплатную сама (рекомендуется)")}};
  if (in.openRouter)
    for (const orModel& m : *in.openRouter)
      if (m.ID.size() >= 5 && m.ID.compare(m.ID.size() - 5, 5, ":free") == 0) out.push_back({m.ID, m.ID});
  // A saved model may be gone from the catalogue, or the catalogue may not be loaded yet. Adding
  // it under its bare ID lets the select still show the current setting instead of appearing to
  // hold another one.
  std::string stored = textIn(in.values, S::FreeModel);
  if (!stored.empty() && !hasValue(out, stored)) out.push_back({stored, stored});
  return out;
}

// Lists the catalogue with prices, recommended models first, and groups the rest by the part of
// the ID before the slash. Without a catalogue the result is empty, or holds just the stored
// model.
std::vector<sOpt> paidOptions(const SchemaInputs& in) {
  std::vector<sOpt> out;
  std::vector<bool> recommended;
  if (in.openRouter)
    for (const orModel& m : *in.openRouter) {
      // The four parts are value, label, group and description. "vendor/model" falls in the group
      // "vendor"; an ID without a slash makes find return npos, so substr yields the whole ID as
      // its group.
      out.push_back({m.ID, format("%s · %s / %s", m.ID, priceText(m.In), priceText(m.Out)),
                     m.Recommended ? T("Рекомендуемые") : m.ID.substr(0, m.ID.find('/')),
                     format(T("%s / %s за 1M токенов (вход / выход). "), priceText(m.In), priceText(m.Out))});
      // Kept in step with out: entry i here must describe option i there, because the sort below
      // uses one index for both. Skipping a model in this loop must skip both pushes.
      recommended.push_back(m.Recommended);
    }
  // Positions are sorted rather than the options, since the recommended flag lives in a separate
  // vector and would lose its option if out itself were reordered.
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The stable sort moves recommended models forward and keeps catalogue order within both halves.
  // Flags 0, 1, 0, 1 give the order 1, 3, 0, 2.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return recommended[a] && !recommended[b]; });
  std::vector<sOpt> sorted;
  for (size_t i : order) sorted.push_back(out[i]);
  std::string stored = textIn(in.values, S::CloudModel);
  // Inserted after sorting, so an unlisted stored model leads the list, ahead of the recommended
  // ones. It has no price or group because the catalogue has no entry to take them from.
  if (!stored.empty() && !hasValue(sorted, stored)) sorted.insert(sorted.begin(), sOpt{stored, stored});
  return sorted;
}

// The automatic entry comes first and names the model pickGrok selects, but only when a list is
// present; pickGrok is not called on an empty one. Models that cannot read images stay selectable
// and say so in their label.
std::vector<sOpt> xaiOptions(const SchemaInputs& in) {
  std::vector<sOpt> out{{"", in.xai.empty() ? T("Автоматически") : T("Автоматически") + " (" + pickGrok(in.xai) + ")"}};
  for (const xaiModel& m : in.xai) out.push_back({m.ID, m.Vision ? m.ID : m.ID + T(" — не распознаёт картинки")});
  std::string stored = textIn(in.values, S::XaiModel);
  // The stored value is tested for emptiness first, as an unset model is already covered by the
  // automatic entry.
  if (!stored.empty() && !hasValue(out, stored)) out.push_back({stored, stored});
  return out;
}

// Gives the profile choices one common description: what this machine has and the verdict on it.
// The text does not vary with the profile, so it is built once and copied to the options.
std::vector<sOpt> profileOptions(const SchemaInputs& in) {
  Verdict v = hardwareVerdict(in.card.vram, in.ramMB);
  // a card found without its memory (nvidia-smi failed) is named so, not shown with 0 GB
  bool noMemory = !in.card.vendor.empty() && in.card.vram == 0;
  // The two formats take different arguments: the first has no slot for video memory. Keep each
  // argument list matched to its own format when editing the wording, in the translations as well.
  std::string machine =
      noMemory ? format(T("%s, объём видеопамяти неизвестен, %.0f ГБ ОЗУ — %s."), cardName(in.card), gib(in.ramMB), v.text)
               : format(T("%s, %.0f ГБ видеопамяти, %.0f ГБ ОЗУ — %s."), cardName(in.card), gib(in.card.vram),
                        gib(in.ramMB), v.text);
  std::vector<sOpt> out = labelledOptions(S::GpuProfile);
  for (auto& o : out) o.D = machine;
  return out;
}

// Puts an "auto" entry, labelled with the resolution the current profile would give, ahead of the
// fixed resolutions. The tier is worked out from the stored profile, the card and the RAM, so the
// label follows a profile change once the pages are rebuilt.
std::vector<sOpt> videoResOptions(const SchemaInputs& in) {
  std::string tier = tuningForRAM(textIn(in.values, S::GpuProfile), "", in.card.vram, in.card.name, in.ramMB).Tier;
  auto it = tiers().find(tier);
  // A tier name the table lacks falls back to "12gb". If that is missing too, the label ends with
  // no resolution, and the end iterator is never dereferenced.
  if (it == tiers().end()) it = tiers().find("12gb");
  std::string res = it == tiers().end() ? "" : it->second.VideoRes;
  std::vector<sOpt> out{{"auto", T("По профилю — ") + res}};
  // Binding by non-const reference lets the options be moved out; the loop keeps the temporary
  // vector alive until it ends.
  for (sOpt& o : labelledOptions(S::VideoRes)) out.push_back(std::move(o));
  return out;
}

// Chooses between the two hints by whether a key is stored. A set key is identified by its tail
// alone, so "abcd1234" reads as "…1234" followed by setHint, and the full key does not enter the
// description.
std::string keyDesc(const std::string& key, const std::string& notSet, const std::string& setHint) {
  if (key.empty()) return notSet;
  return T("Задан (…") + keyTail(key) + "). " + setHint;
}

std::string accessDesc(const SchemaInputs& in) {
  if (textIn(in.values, S::BindHost) == "0.0.0.0")
    return T("Телефоны и ПК в этой сети: ") + in.lanURL +
           T(" (если включён брандмауэр — ufw или firewalld — откройте этот порт для локальной сети)");
  return T("Чат и студия открыты только на этом компьютере");
}

std::string signInDesc(const SchemaInputs& in) {
  // as the chat server is told it (services/webui_env.cpp)
  bool on = onUnlessOff(textIn(in.values, S::WebuiAuth));
  // Tested before the plain on and off cases, because open to the network without a password needs
  // the warning. The final text is reached only when sign-in is off and the bind host is not
  // 0.0.0.0.
  if (textIn(in.values, S::BindHost) == "0.0.0.0" && !on)
    return T("Выключен: любой в этой сети получает полный доступ, включая админку Open WebUI (через неё можно "
             "запускать код на этом ПК). Только для домашней сети");
  if (on)
    return T("Включён: администратор чата — admin@localhost с паролем из поля «Пароль администратора чата» (его "
             "видно и можно сменить только на этом ПК). Остальным аккаунты создаёт он: Open WebUI → "
             "Админ-панель → Пользователи, или включите регистрацию ниже");
  return T("Без пароля: каждый входит в чат как admin@localhost. Удобно для своих устройств дома");
}

// Describes where the chat prompt comes from. "override" and "local" have their own texts, and
// another source reads as the shipped prompt, so a new source needs a branch here.
std::string promptDesc(const std::string& source) {
  if (source == "override")
    return T("Импортирован из файла и заменяет поставляемый: изменения промпта из обновлений студии не применяются, "
             "пока вы не вернёте поставляемый");
  if (source == "local")
    return T("Поставляемый + локальные дополнения из config/system_prompt.local.md. «Импорт» заменяет весь промпт");
  return T("Поставляется со студией. «Экспорт» сохраняет шаблон в файл, «Импорт» заменяет весь промпт");
}

// The inputs carry one job name and one text, so a running job replaces the description of the row
// it belongs to while the other update row keeps its fallback. A job that has no text yet leaves
// the fallback in place too. The names used here are "llm" and "models"; they must match what the
// caller puts in jobName.
std::string jobOr(const SchemaInputs& in, const std::string& name, std::string fallback) {
  return in.jobName == name && !in.jobText.empty() ? in.jobText : fallback;
}

// Starts from the fixed requirements and appends this machine and its verdict, so the user can
// compare them in one table.
std::vector<sRow> requirementRows(const SchemaInputs& in) {
  std::vector<sRow> rows = requirementsRows();
  // the machine line has no English form: it reads the same in both languages
  bool noMemory = !in.card.vendor.empty() && in.card.vram == 0;
  // The newline separates the card's name from its memory within a single cell. The empty third
  // member is the tone, which the serializer then leaves out.
  rows.push_back({T("Этот ПК"),
                  noMemory ? format("%s\nобъём видеопамяти неизвестен, %.0f ГБ оперативной", cardName(in.card), gib(in.ramMB))
                           : format("%s\n%.0f ГБ видеопамяти, %.0f ГБ оперативной", cardName(in.card),
                                    gib(in.card.vram), gib(in.ramMB)),
                  ""});
  // Takes the same two numbers as profileOptions, so the table and the profile description agree.
  // Here the ok flag also becomes the row's tone, "ok" or "bad".
  Verdict v = hardwareVerdict(in.card.vram, in.ramMB);
  rows.push_back({T("Вердикт"), v.text, v.ok ? "ok" : "bad"});
  return rows;
}

// Builds the chat page: local model, cloud keys and models, prompt, memory and file access. The
// descriptions that depend on state are computed before the field list.
sPage chatPage(const SchemaInputs& in) {
  // Neighbouring fields share these strings, so their section names are identical after
  // translation. A section is nothing but this name on each field; there is no separate section
  // record.
  const std::string lm = T("Языковая модель"), inChat = T("Модели в чате"), pc = T("Доступ к файлам ПК");
  std::string cloudDesc = T("Запасная облачная модель. Картинки и 3D всё равно считаются на вашей видеокарте");
  // The paid model list may be empty while the catalogue is being fetched, and this note tells the
  // user why.
  if (in.openRouterLoading) cloudDesc += T(" · загружается каталог OpenRouter…");
  // An unset source is treated as "shipped" once, here, so the description and the State of the
  // prompt field cannot disagree.
  std::string source = in.promptSource.empty() ? "shipped" : in.promptSource;
  // Fields without a Type, such as LLM_PLACEMENT, get it later from the kind of their setting;
  // special controls such as "llm" and "prompt" name it themselves. Entries without a Key are not
  // tied to a setting. Designated initializers must follow the declaration order of sField, so a
  // member cannot be moved freely within an entry.
  return {"chat", T("Чат и модели"),
          {
              {.Key = "LOCAL_MODEL", .Label = T("Локальная LLM для чата"), .Type = "llm", .Icon = "robot", .Section = lm},
              {.Key = "LLM_PLACEMENT", .Label = T("Где держать локальную LLM"), .Options = placementOptions(), .Icon = "chip", .Section = lm},
              {.Label = T("Обновления LLM"),
               .Desc = jobOr(in, "llm",
                             T("Ollama: офлайн, приватно, 18+. Проверить, есть ли у скачанных моделей новые версии, "
                               "и скачать их")),
               .Type = "action", .Action = "update_llm", .Button = T("Обновить LLM"), .Logo = "ollama", .Section = lm},
              {.Key = "DEFAULT_PRESET", .Label = T("Модель в новых чатах"),
               .Desc = T("Если она недоступна, берётся следующая: локальная → Grok → платная OpenRouter → бесплатная. "
                         "Переключить можно и в чате"),
               .Options = labelledOptions(S::DefaultPreset), .Icon = "robot", .Section = inChat},
              {.Key = "XAI_API_KEY", .Label = T("Ключ xAI — основной"),
               .Desc = keyDesc(textIn(in.values, S::XaiApiKey),
                               T("Не задан. Ключ: ") + in.xaiConsole +
                                   T(" → API Keys. Без него основным будет OpenRouter"),
                               T("«Проверить» покажет, работает ли он")),
               .Action = "check_xai", .Button = T("Проверить"), .Logo = "grok", .Section = inChat},
              {.Key = "XAI_MODEL", .Label = T("Модель Grok"),
               .Desc = T("Автоматически — самый новый Grok, который видит картинки"), .Type = "select",
               .Options = xaiOptions(in), .Icon = "cloud", .Section = inChat},
              {.Key = "OPENROUTER_API_KEY", .Label = T("Ключ OpenRouter — запасной"),
               .Desc = keyDesc(textIn(in.values, S::OpenrouterApiKey),
                               T("Не задан — работает только локальная модель. Ключ: ") + in.openRouterSite + "/keys",
                               T("«Проверить» покажет баланс")),
               .Action = "check_or", .Button = T("Проверить"), .Logo = "openrouter",
               .Section = inChat},
              {.Key = "CLOUD_MODEL", .Label = T("Платная модель OpenRouter"), .Desc = cloudDesc, .Type = "select",
               .Options = paidOptions(in), .Icon = "cloud", .Section = inChat},
              {.Key = "FREE_MODEL", .Label = T("Бесплатная модель OpenRouter"),
               .Desc = T("Последний запасной вариант: $0, но ~50 запросов в день и иногда перегружена"),
               .Type = "select", .Options = freeOptions(in), .Icon = "cloud", .Section = inChat},
              {.Key = "THINKING", .Label = T("Размышления модели"),
               .Desc = T("Модель сначала рассуждает, потом отвечает: в чате виден блок «Размышляю…», инструменты "
                         "выбираются точнее, но ответ приходит на 10–30 с позже. Только для моделей, которые это "
                         "умеют (Gemma 4)."),
               .Icon = "brain", .Live = true, .Section = T("Размышления")},
              {.Label = T("Системный промпт чата"), .Desc = promptDesc(source), .Type = "prompt", .Icon = "file",
               .Section = T("Системный промпт"), .State = source},
              {.Key = "LEARNING", .Label = T("Память и вкусы"),
               .Desc = T("Чат запоминает, что вам нравится, и использует это в следующих картинках и моделях"),
               .Icon = "brain", .Section = T("Память")},
              {.Key = "CLOUD_MEMORY", .Label = T("Память в облачных чатах"),
               .Desc = T("Выключено — облачные модели (Grok, OpenRouter) не видят ни память, ни другие чаты "
                         "пользователя, ни его заметки и базы знаний; только в чате внутри заметки облачная "
                         "модель читает и другие его заметки. Включено — в облачных чатах модель читает "
                         "память каждого пользователя (и то, что запомнили локальные чаты, и его вкусы), историю "
                         "его чатов, заметки и базы знаний, и всё прочитанное уходит провайдеру (xAI или "
                         "OpenRouter) вместе с запросами"),
               .Icon = "cloud", .Live = true, .Section = T("Память")},
              {.Key = "PC_ACCESS", .Label = T("Файлы ПК"),
               .Desc = T("Только для админа чата: модель находит, читает, пишет и правит файлы (код, тексты, "
                         "настройки) на всех дисках, кроме системных папок (/usr, /etc и других). Своя папка: data/workspace"),
               .Icon = "folder", .Section = pc},
              {.Key = "PC_CONFIRM", .Label = T("Спрашивать перед изменениями"),
               .Desc = T("Запись, перенос и удаление файлов вне data/workspace — только после «Да» в чате"),
               .Icon = "lock", .Live = true, .Section = pc},
          }};
}

// Builds the generation page: default models, quality switches, 3D detail and the card's settings.
// Apart from the video list, the choices come from the label table or the option helpers.
sPage genPage(const SchemaInputs& in) {
  const std::string def = T("По умолчанию"), gpu = T("Видеокарта");
  // Choices come from the catalogue entries in the inputs: the ID is what gets stored and the name
  // is what the user reads, so renaming a video model does not disturb a saved choice.
  std::vector<sOpt> videos;
  for (const CatalogVideo& v : in.videos) videos.push_back({v.ID, v.Name});
  // Placeholders show what an empty field stands for: STL_MAX_FACES takes its number from the
  // settings table, so a changed default appears here without an edit. The profile's logo is "amd"
  // for that vendor and "nvidia" otherwise, an undetected card included. The section name "3D" is
  // a plain literal because it needs no translation.
  return {"gen", T("Генерация"),
          {
              {.Key = "IMAGE_MODEL", .Label = T("Генератор по умолчанию"), .Type = "image", .Icon = "image",
               .Section = def},
              {.Key = "STYLE_TAGS", .Label = T("Стили"),
               .Desc = T("Включите нужные: их модели сразу начнут скачиваться, а чат сам выберет модель под каждый "
                         "запрос"),
               .Type = "styles", .Icon = "styles", .Section = def},
              {.Key = "EDIT_QUALITY", .Label = T("Правка"),
               .Desc = T("Быстро — Lightning за 4 шага (~10 с), лучше — 20 шагов (~1 мин). Чат может попросить "
                         "другое"),
               .Options = labelledOptions(S::EditQuality),
               .Icon = "edit", .Live = true, .Section = def},
              {.Key = "VIDEO_MODEL", .Label = T("Видео"),
               .Desc = T("Чем оживлять картинки и делать GIF, если чат не назвал другую модель"), .Options = videos, .Icon = "video", .Live = true, .Section = def},
              {.Key = "VIDEO_RES", .Label = T("Разрешение видео"),
               .Desc = T("Видео и GIF. 720p — только когда в запросе просят «высокое качество»"), .Options = videoResOptions(in), .Icon = "video", .Live = true, .Section = def},
              {.Key = "PROMPT_ENHANCER", .Label = T("Улучшение промпта"),
               .Desc = T("Перед генерацией чат переписывает промпт по официальным правилам модели: точнее, но "
                         "+2–10 с. Выключено — промпт идёт как есть"),
               .Icon = "styles", .Live = true, .Section = def},
              {.Key = "STL_MAX_FACES", .Label = T("Треугольников в STL"), .Desc = T("Детализация моделей для печати"),
               .Icon = "cube", .Ph = std::string(defaultText(settings::StlMaxFaces.key)), .Live = true, .Section = "3D"},
              {.Key = "MESH_NUM_CHUNKS", .Label = T("Кусок декодера 3D"),
               .Desc = T("Меньше — меньше видеопамяти, медленнее. Пусто — по профилю"), .Icon = "cube", .Ph = T("по профилю"), .Live = true, .Section = "3D", .Advanced = true},
              {.Key = "GPU_PROFILE", .Label = T("Профиль"),
               .Desc = T("Что из этого применено сейчас — на странице «Состояние»"), .Options = profileOptions(in), .Logo = in.card.vendor == "amd" ? "amd" : "nvidia", .Section = gpu},
              {.Key = "GPU_PAUSE", .Label = T("Пауза во время игр"),
               .Desc = T("Игра или другая тяжёлая программа ставит генерацию на паузу; после её закрытия всё "
                         "продолжается"),
               .Icon = "play", .Live = true, .Section = gpu},
              {.Key = "COMFYUI_RESERVE_VRAM_GB", .Label = T("Запас видеопамяти, ГБ"),
               .Desc = T("Сколько ГБ ComfyUI не трогает. Обычно пусто"), .Icon = "chip",
               .Section = gpu, .Advanced = true},
              {.Key = "COMFYUI_ARGS", .Label = T("Флаги запуска ComfyUI"),
               .Desc = T("--lowvram, --high-ram и так далее. Обычно пусто"), .Local = true,
               .Icon = "chip", .Ph = "--lowvram", .Section = gpu, .Advanced = true},
          }};
}

// Builds the page of model folders, download tokens and model updates.
sPage catalogPage(const SchemaInputs& in) {
  const std::string dirs = T("Папки"), keys = T("Ключи для скачивания");
  // Folder fields carry an Action and a Button beside their value, so one row both edits the path
  // and opens a folder. The update row has no Key; its description becomes the job's text while
  // the "models" job is the current one.
  return {"catalog", T("Каталог моделей"),
          {
              {.Key = "MODELS_DIR", .Label = T("Папка моделей"),
               .Desc = T("Куда скачиваются модели. Пусто — папка программы"), .Action = "open:models",
               .Button = T("Открыть"), .Local = true, .Icon = "folder", .Ph = in.defaultModelDir, .Section = dirs},
              {.Key = "EXTRA_MODELS_DIRS", .Label = T("Ещё папки с моделями"),
               .Desc = T("Только чтение, через «;» — модели других программ без копирования"), .Action = "open:outputs", .Button = T("Результаты"), .Local = true, .Icon = "folder",
               .Ph = "~/AI/models;/mnt/data/SD", .Section = dirs},
              {.Key = "HF_TOKEN", .Label = T("Токен Hugging Face"),
               .Desc = T("Для закрытых моделей Hugging Face. Ключ: ") + "huggingface.co/settings/tokens",
               .Logo = "huggingface", .Live = true, .Section = keys},
              {.Key = "CIVITAI_TOKEN", .Label = T("Токен Civitai"),
               .Desc = T("Для моделей Civitai (Lustify v10, WAI Anima). Ключ: ") + "civitai.com/user/account" +
                       " → API Keys",
               .Icon = "key", .Live = true, .Section = keys},
              {.Label = T("Обновления моделей"),
               .Desc = jobOr(in, "models",
                             T("Сравнить модели, скачанные с Hugging Face (картинки, правка, видео, 3D), с новыми "
                               "версиями и скачать обновления")),
               .Type = "action", .Action = "update_models", .Button = T("Проверить"), .Icon = "download",
               .Section = T("Обновления")},
          }};
}

// Builds the page for network access, sign-in and ports. Its access and sign-in texts are computed
// from the values in the inputs, so they must be rebuilt after BIND_HOST or WEBUI_AUTH changes.
sPage netPage(const SchemaInputs& in) {
  const std::string acc = T("Доступ"), ports = T("Порты");
  // The password's description gains an opening sentence when chatPasswordKept is set. The
  // explicit std::string() gives both arms of that conditional a printable type before the common
  // text is appended. The password and the administrator key are marked Local, unlike the sign-in
  // switch above them.
  return {"net", T("Сеть и доступ"),
          {
              {.Key = "BIND_HOST", .Label = T("Кто может открыть студию"), .Desc = accessDesc(in), .Type = "select",
               .Options = labelledOptions(S::BindHost),
               .Icon = "globe", .Section = acc},
              {.Key = "WEBUI_AUTH", .Label = T("Вход по паролю"), .Desc = signInDesc(in), .Icon = "lock", .Section = acc},
              {.Key = "CHAT_ADMIN_PASSWORD", .Label = T("Пароль администратора чата"),
               .Desc = (in.chatPasswordKept ? T("Сейчас admin@localhost входит с паролем, заданным в самом чате: студия его "
                                                "не меняет и работает со своим API-ключом. ")
                                            : std::string()) +
                       T("С ним admin@localhost входит в чат, когда вход включён. Пустой — студия создаст его при "
                         "запуске; новый чат получит при следующем запуске"),
               .Local = true, .Icon = "key", .Section = acc},
              {.Key = "TAVRO_ADMIN_TOKEN", .Label = T("API-ключ администратора Open WebUI"),
               .Desc = T("Им студия настраивает чат. Пустой — студия создаст ключ admin@localhost сама. Ключ "
                         "другого администратора: Open WebUI → Настройки → Аккаунт → API-ключи"),
               .Local = true, .Icon = "key", .Section = acc},
              {.Key = "ENABLE_SIGNUP", .Label = T("Регистрация в чате"),
               .Desc = T("Когда вход включён: любой в сети может создать себе аккаунт, который ждёт одобрения "
                         "администратора (или сразу работает — см. роль ниже). Задаётся здесь при каждом запуске; "
                         "сохранённое на странице администратора чата студия запоминает здесь же"),
               .Icon = "lock", .Section = acc, .Advanced = true},
              {.Key = "DEFAULT_USER_ROLE", .Label = T("Роль нового аккаунта"), .Type = "select",
               .Options = labelledOptions(S::DefaultUserRole),
               .Icon = "lock", .Section = acc, .Advanced = true},
              {.Key = "PANEL_PORT", .Label = T("Студия"), .Desc = T("Этот интерфейс в браузере"), .Icon = "network", .Ph = std::string(defaultText(settings::PanelPort.key)), .Section = ports, .Advanced = true},
              {.Key = "OPENWEBUI_PORT", .Label = T("Чат (Open WebUI)"), .Icon = "network",
               .Section = ports, .Advanced = true},
              {.Key = "COMFYUI_PORT", .Label = "ComfyUI", .Icon = "network", .Section = ports,
               .Advanced = true},
              {.Key = "OLLAMA_PORT", .Label = "Ollama", .Icon = "network", .Section = ports,
               .Advanced = true},
          }};
}

// Builds the page for language, startup, maintenance and program information.
sPage appPage(const SchemaInputs& in) {
  const std::string start = T("Язык и запуск"), care = T("Обслуживание"), about = T("О программе");
  // A pending version switches the text from "check for updates" to "available". The two formats
  // differ in their arguments: the first takes the installed version, the second the pending one
  // and then the installed one.
  std::string update = in.pendingUpdate.empty()
                           ? format(T("Установлена версия %s. Проверить новую и обновиться: чаты, модели и настройки "
                                      "сохранятся"),
                                    in.version)
                           : format(T("Доступна версия %s (установлена %s)"), in.pendingUpdate, in.version);
  // Component versions are read from in.effective, while the setting values elsewhere come from
  // in.values.
  std::string aboutLine = "Tavro Studio " + in.version + " · ComfyUI " + textIn(in.effective, "COMFYUI_REF") +
                          " · Open WebUI " + textIn(in.effective, "OPENWEBUI_VERSION") + " · Ollama " +
                          textIn(in.effective, "OLLAMA_VERSION");
  // "_autostart" states its own Type, so it does not depend on a settings row to become a toggle.
  // The action rows have no Key and are told apart by their Action string, which must stay in step
  // with whatever handles it.
  return {"app", T("Программа"),
          {
              {.Key = "LANGUAGE", .Label = T("Язык · Language"), .Desc = T("Язык программы и чата. Применяется сразу"),
               .Options = labelledOptions(S::Language),
               .Icon = "language", .Live = true, .Section = start},
              {.Key = "START_ON_LAUNCH", .Label = T("Запускать службы сразу"),
               .Desc = T("Запускать Ollama, ComfyUI и Open WebUI при старте Tavro Studio"), .Icon = "play", .Live = true, .Section = start},
              {.Key = "_autostart", .Label = T("Запуск вместе с системой"), .Desc = T("Свёрнуто в трей при входе в систему"),
               .Type = "toggle", .Local = true, .Icon = "startup", .Live = true, .Section = start},
              {.Label = T("Обновление Tavro Studio"), .Desc = update, .Type = "action", .Action = "app_update",
               .Button = T("Проверить"), .Local = true, .Icon = "download", .Section = care},
              {.Label = T("Проверка установки"), .Desc = T("Перепроверить каждый компонент и скачать недостающее"),
               .Type = "action", .Action = "repair", .Button = T("Проверить"), .Icon = "repair", .Section = care},
              {.Label = T("Логи"), .Desc = T("Папка с логами служб"), .Type = "action", .Action = "open:logs",
               .Button = T("Открыть"), .Local = true, .Icon = "file", .Section = care},
              {.Label = T("Выход"), .Desc = T("Остановить все службы и закрыть Tavro Studio"), .Type = "action",
               .Action = "exit", .Button = T("Выйти"), .Local = true, .Icon = "power", .Section = care},
              {.Label = "Tavro Studio", .Desc = aboutLine, .Type = "info", .Action = "open:root",
               .Button = T("Папка программы"), .Local = true, .Icon = "info", .Section = about},
              {.Label = T("Системные требования"),
               .Desc = T("Больше видеопамяти и ОЗУ — быстрее генерация и сильнее локальная модель чата"),
               .Type = "info", .Icon = "chip", .Section = about, .Rows = requirementRows(in)},
          }};
}

// Leaves out empty strings to keep the document small, so a reader must treat a missing member as
// empty.
void put(ojson& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
// Leaves out false in the same way. Pass a std::string, not a literal, to the overload above: a
// const char* converts to bool in preference to std::string, so put(o, "k", "text") would land
// here and write true.
void put(ojson& o, const char* key, bool v) {
  if (v) o[key] = true;
}

}  // namespace

// Maps a setting's kind to the name of its control. The three switch kinds share one toggle and
// the three numeric kinds one number box. Because of the default branch a newly added kind becomes
// a text box without a compiler warning, so give it a case here if it needs another control.
std::string controlOf(SettingKind kind) {
  switch (kind) {
    case SettingKind::Switch:
    case SettingKind::SwitchOnUnlessFalse:
    case SettingKind::SafetySwitch: return "toggle";
    case SettingKind::Secret: return "secret";
    case SettingKind::Port:
    case SettingKind::Number:
    case SettingKind::Decimal: return "number";
    case SettingKind::Choice: return "select";
    default: return "text";
  }
}

std::vector<sPage> settingsPages(const SchemaInputs& in) {
  // The order in this list is the order of the pages in the JSON.
  std::vector<sPage> pages{chatPage(in), genPage(in), catalogPage(in), netPage(in), appPage(in)};
  // a field names its control only where the kind of its setting does not decide it
  for (sPage& p : pages)
    for (sField& f : p.Fields)
      if (const SettingRow* row = f.Type.empty() ? settingRow(f.Key) : nullptr) f.Type = controlOf(row->kind);
  // Types set by the builders survive the loop, as the row is looked up only for an empty one. A
  // field whose key has no row keeps its empty Type, so a field not backed by a setting must name
  // its control in the builder.
  return pages;
}

// Value and label are written even when empty, since the automatic entry of the Grok list has an
// empty value that must still reach the page. Group and description appear only when set.
ojson sOptJSON(const sOpt& o) {
  ojson j{{"v", o.V}, {"l", o.L}};
  put(j, "g", o.G);
  put(j, "d", o.D);
  return j;
}

// The tone is optional: the verdict row has one and the machine row does not.
ojson sRowJSON(const sRow& r) {
  ojson j{{"k", r.K}, {"v", r.V}};
  put(j, "tone", r.Tone);
  return j;
}

// Label and type are written unconditionally; the rest appears when it holds something. Call it on
// fields that have been through settingsPages, otherwise those relying on their setting's kind
// would go out with an empty type.
ojson sFieldJSON(const sField& f) {
  ojson j = ojson::object();
  put(j, "key", f.Key);
  j["label"] = f.Label;
  put(j, "desc", f.Desc);
  j["type"] = f.Type;
  // A field without choices gets no "options" member at all rather than an empty array, so the
  // reader must test for its presence.
  if (!f.Options.empty()) {
    ojson opts = ojson::array();
    for (const sOpt& o : f.Options) opts.push_back(sOptJSON(o));
    j["options"] = std::move(opts);
  }
  put(j, "action", f.Action);
  put(j, "button", f.Button);
  put(j, "local", f.Local);
  put(j, "icon", f.Icon);
  put(j, "logo", f.Logo);
  put(j, "ph", f.Ph);
  put(j, "live", f.Live);
  put(j, "section", f.Section);
  put(j, "advanced", f.Advanced);
  // Same rule as for the options. On these pages only the system requirements field has rows.
  if (!f.Rows.empty()) {
    ojson rows = ojson::array();
    for (const sRow& r : f.Rows) rows.push_back(sRowJSON(r));
    j["rows"] = std::move(rows);
  }
  // Set by the system prompt field alone, where it carries the prompt's source.
  put(j, "state", f.State);
  return j;
}

// Unlike the options of a field, "fields" is present even when empty, as an empty array, so a
// reader can loop over it without a test.
ojson sPageJSON(const sPage& p) {
  ojson fields = ojson::array();
  for (const sField& f : p.Fields) fields.push_back(sFieldJSON(f));
  return ojson{{"id", p.ID}, {"title", p.Title}, {"fields", std::move(fields)}};
}

// Starting from array() makes an empty page list come out as [] rather than null.
ojson pagesJSON(const std::vector<sPage>& pages) {
  ojson out = ojson::array();
  for (const sPage& p : pages) out.push_back(sPageJSON(p));
  return out;
}

}  // namespace tavro
