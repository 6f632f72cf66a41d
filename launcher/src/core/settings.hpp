#pragma once
// The settings table: one row per user setting, with its shipped default, its kind
// and so its reading and checking rules. The settings pages and the save checks
// read these rows; config/settings.example.env ships the same defaults. Readers
// name a setting by its typed key below (settings::PanelPort) and get its value
// in the type its kind reads as (Config::get).
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavro/error.hpp"

namespace tavro {

enum class SettingKind {
  Text,
  Secret,               // keys and tokens: never logged or shown in the clear
  Switch,               // on for "true", "1" or "yes"
  SwitchOnUnlessFalse,  // on unless "false"
  SafetySwitch,         // off only for an explicit off word ("false", "0", "no", "off"); anything else on
  Port,
  Number,   // a whole number; empty when the default is empty
  Decimal,  // a number with an optional fraction; empty allowed
  Choice,   // one of the listed values
  List,     // comma-separated ids
  Folder,
  Folders,  // ";"-separated folders
  Address,      // the panel's listen host: one it can listen on
  LaunchFlags,  // words for ComfyUI's command line, none of the switches the studio sets
};

// The value types the kinds read as.
using WholeNumber = std::optional<int64_t>;  // Number: a whole number above zero, or none
using IdList = std::set<std::string>;        // List: the ids between the commas, trimmed, empty ones left out

template <SettingKind K>
using SettingValue = std::conditional_t<
    K == SettingKind::Switch || K == SettingKind::SwitchOnUnlessFalse || K == SettingKind::SafetySwitch, bool,
    std::conditional_t<K == SettingKind::Port, int,  // 0 when the text is not a port
                       std::conditional_t<K == SettingKind::Number, WholeNumber,
                                          std::conditional_t<K == SettingKind::List, IdList, std::string>>>>;

// A setting's key with the type its readers get. The table's rows are made from
// these keys, and a row whose kind does not read as the key's type does not compile.
template <class T>
struct Setting {
  std::string_view key;
};

namespace settings {
inline constexpr Setting<std::string> XaiApiKey{"XAI_API_KEY"}, XaiModel{"XAI_MODEL"},
    OpenrouterApiKey{"OPENROUTER_API_KEY"}, CloudModel{"CLOUD_MODEL"}, LocalModel{"LOCAL_MODEL"},
    LlmPlacement{"LLM_PLACEMENT"}, FreeModel{"FREE_MODEL"}, DefaultPreset{"DEFAULT_PRESET"},
    ImageModel{"IMAGE_MODEL"}, Welcome{"WELCOME"}, EditQuality{"EDIT_QUALITY"}, VideoModel{"VIDEO_MODEL"},
    VideoRes{"VIDEO_RES"}, ModelsDir{"MODELS_DIR"}, ExtraModelsDirs{"EXTRA_MODELS_DIRS"}, GpuProfile{"GPU_PROFILE"},
    ComfyuiReserveVramGb{"COMFYUI_RESERVE_VRAM_GB"}, ComfyuiArgs{"COMFYUI_ARGS"}, Language{"LANGUAGE"},
    TavroAdminToken{"TAVRO_ADMIN_TOKEN"}, ChatAdminPassword{"CHAT_ADMIN_PASSWORD"},
    DefaultUserRole{"DEFAULT_USER_ROLE"}, BindHost{"BIND_HOST"}, HfToken{"HF_TOKEN"}, CivitaiToken{"CIVITAI_TOKEN"},
    UpdateUrl{"UPDATE_URL"};
inline constexpr Setting<bool> Thinking{"THINKING"}, PcAccess{"PC_ACCESS"}, PcConfirm{"PC_CONFIRM"},
    PromptEnhancer{"PROMPT_ENHANCER"}, AutoOpenSlicer{"AUTO_OPEN_SLICER"}, Learning{"LEARNING"},
    CloudMemory{"CLOUD_MEMORY"},
    GpuPause{"GPU_PAUSE"}, StartOnLaunch{"START_ON_LAUNCH"}, WebuiAuth{"WEBUI_AUTH"},
    EnableSignup{"ENABLE_SIGNUP"};
inline constexpr Setting<int> OpenwebuiPort{"OPENWEBUI_PORT"}, ComfyuiPort{"COMFYUI_PORT"},
    OllamaPort{"OLLAMA_PORT"}, PanelPort{"PANEL_PORT"};
inline constexpr Setting<WholeNumber> ImageSteps{"IMAGE_STEPS"}, StlMaxFaces{"STL_MAX_FACES"},
    MeshNumChunks{"MESH_NUM_CHUNKS"}, JobTimeoutS{"JOB_TIMEOUT_S"};
inline constexpr Setting<IdList> StyleTags{"STYLE_TAGS"}, ModelsAdded{"MODELS_ADDED"},
    ModelsRemoved{"MODELS_REMOVED"};
}  // namespace settings

struct SettingRow {
  std::string_view key, def;
  SettingKind kind;
  std::vector<std::string_view> choices = {};
  // The whole numbers the settings page takes for a port or a number (the reading rule
  // takes any port): services get no privileged port, counts are above zero.
  int64_t min = 0, max = 0;
  // The settings page takes an empty value as the default (an empty port is refused otherwise).
  bool emptyIsDefault = false;
};

const std::vector<SettingRow>& settingRows();
// The row of a key; nullptr for keys the table does not hold (versions.env pins, say).
const SettingRow* settingRow(std::string_view key);

// The longest line the reader of a settings file takes, its line end included.
inline constexpr size_t kSettingLineLimit = 64 * 1024;

// Whether a key and a value may be written at all: a name the reader sees again,
// [A-Z_][A-Z0-9_]*, a value without CR, LF or NUL, and a line the reader takes.
Error checkSettingText(std::string_view key, std::string_view value);
// Whether a value reads back as its row's kind, by the row's reading rule and the range the
// settings page takes: one rule for every writer. Any value of a kind without such a rule.
bool settingValueReads(const SettingRow& row, std::string_view value);
// The text rule, then the row's own rule when the table holds the key (what saveSetting applies).
Error checkSetting(std::string_view key, std::string_view value);
// Whether an interface of this machine holds the numeric address host now (brackets allowed; a
// link-local one on the interface its zone names, as listening on it needs); nullopt when host is
// no numeric address or the interfaces cannot be read.
std::optional<bool> heldHere(std::string_view host);
const Error& errBadSetting();
// The words of COMFYUI_ARGS as ComfyUI gets them (split at blanks).
std::vector<std::string> comfyArgWords(std::string_view extra);
// Takes only the switches of ComfyUI's parser the studio allows (core/comfy_args.hpp), with
// the values they take; refuses anything else with the reason, and what would change what the
// studio sets itself: the address and port, TLS, cross-origin rules, the folders and what code
// loads. As ComfyUI's parser reads them: a value after "=" or as the next word, and any
// unambiguous abbreviation.
Error checkComfyArgs(std::string_view extra);

// The reading rules of the kinds, as Config applies them. A switch by its kind's rule;
// a port trimmed, 0 when it is not one; a number trimmed, with an optional "+".
bool readSwitch(SettingKind kind, std::string_view value);
int readPort(std::string_view value);
WholeNumber readWholeNumber(std::string_view value);
IdList readIdList(std::string_view value);

// The table's default of a key, read by its kind's rule.
std::string_view defaultText(std::string_view key);
bool defaultOf(Setting<bool> s);
int defaultOf(Setting<int> s);
WholeNumber defaultOf(Setting<WholeNumber> s);
IdList defaultOf(Setting<IdList> s);
std::string defaultOf(Setting<std::string> s);

// A typed setting's key and its value as the file holds it: a switch as "True" or
// "False", a port or a number as its digits (none as empty), a list as its ids joined by ",".
template <class T>
std::pair<std::string, std::string> settingWrite(Setting<T> s, const std::type_identity_t<T>& value);

// The switch rules.
bool switchTrue(std::string_view value);
bool onUnlessFalse(std::string_view value);
bool onUnlessOff(std::string_view value);
// Whether the trimmed value is one of the switch words, in any letter case: "true", "1", "yes", "on",
// "false", "0", "no", "off". A safety switch holding anything else reads as on, and is worth a report.
bool switchWordKnown(std::string_view value);
// A decimal port with an optional plus sign and leading zeros, 1 to 65535.
bool parsePort(std::string_view value, int& port);

}  // namespace tavro
