/*
 * Holds the settings table, the value checks, the typed reads and the writers to one set of rules.
 * Some cases take the source tree as data: they read the shipped example, the launcher's sources
 * and the header of typed keys from TAVRO_SOURCE_DIR, so a key added in one place alone fails
 * here. The others build a Config from a map in memory or work in a temporary folder, so they need
 * no order among themselves. The same row serves both directions: checkSetting judges a text
 * before it is saved, and Config turns that text into a value.
 */
#include "core/settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "core/app.hpp"
#include "core/config.hpp"
#include "support/testutil.hpp"

using namespace tavro;

TEST(SettingsTable, RowsAndTheShippedExampleAgree) {
  auto shipped = readEnvFile(fs::path(TAVRO_SOURCE_DIR) / "config/settings.example.env");
  ASSERT_TRUE(shipped.ok()) << shipped.err.message();
  std::set<std::string> rows;
  for (const SettingRow& r : settingRows()) {
    EXPECT_TRUE(rows.insert(std::string(r.key)).second) << "twice: " << r.key;
    auto it = shipped.value.find(std::string(r.key));
    // An ASSERT, since the next line dereferences the iterator.
    ASSERT_NE(it, shipped.value.end()) << r.key << " is not shipped";
    EXPECT_EQ(it->second, r.def) << r.key;
    // An Error is true when something went wrong, so EXPECT_FALSE here means the default was
    // accepted.
    EXPECT_FALSE(checkSetting(r.key, r.def)) << "the default of " << r.key << " fails its own rule";
  }
  // The other direction: a key still in the example after its row was removed or renamed.
  for (auto& [k, v] : shipped.value) EXPECT_TRUE(rows.count(k)) << k << " has no row";
}

// The sources are searched as text. A call counts when its only argument is a quoted key:
// port("OLLAMA_PORT") is seen, port(name) is not. A reader with a new name has to be added to the
// pattern, or its keys go unchecked.
TEST(SettingsTable, EveryKeyTheLauncherReadsHasARow) {
  // a mistyped key would silently read as empty
  std::regex read(R"re((?:Get|on|port|Bool|OnUnlessFalse)\("([A-Z0-9_]+)"\))re");
  std::set<std::string> versions;  // the pins of versions.env are no user settings
  for (auto& [k, v] : readEnvFile(fs::path(TAVRO_SOURCE_DIR) / "config/versions.env").value) versions.insert(k);
  // The loop above takes the value without looking at the error. If the file were not read, the
  // set would be empty and the pins would be reported as keys without a row.
  ASSERT_TRUE(versions.count("UV_VERSION"));
  int found = 0;
  for (auto& e : fs::recursive_directory_iterator(fs::path(TAVRO_SOURCE_DIR) / "launcher/src")) {
    if (!e.is_regular_file()) continue;
    std::string text = testutil::get(e.path());
    // The matches point into text, so it has to stay a named variable that outlives the loop.
    for (std::sregex_iterator m(text.begin(), text.end(), read), end; m != end; ++m) {
      std::string key = (*m)[1];
      ++found;
      if (!versions.count(key)) {
        EXPECT_NE(settingRow(key), nullptr) << key << " in " << e.path();
      }
    }
  }
  // If the pattern stopped matching, the loop would check nothing and still pass; this floor makes
  // that a failure.
  EXPECT_GT(found, 20);
}

TEST(SettingsTable, EachKindChecksItsValues) {
  struct Case {
    std::string key, value;
    bool ok;
  };
  // the ports and numbers by the range the settings page takes, as its save checks them
  for (auto c : {Case{"OLLAMA_PORT", "11434", true}, Case{"OLLAMA_PORT", "+08080", true}, Case{"OLLAMA_PORT", "+0080", false},
                 Case{"OLLAMA_PORT", "0", false}, Case{"OLLAMA_PORT", "", false}, Case{"PANEL_PORT", "", true},
                 Case{"OLLAMA_PORT", "70000", false}, Case{"OLLAMA_PORT", "x", false},
                 Case{"IMAGE_STEPS", "12", true}, Case{"IMAGE_STEPS", "+12", true}, Case{"IMAGE_STEPS", "", true},
                 Case{"IMAGE_STEPS", "0", false}, Case{"IMAGE_STEPS", "1.5", false}, Case{"COMFYUI_RESERVE_VRAM_GB", "+2", true},
                 Case{"COMFYUI_RESERVE_VRAM_GB", "1e3", false},
                 Case{"MESH_NUM_CHUNKS", "", true}, Case{"COMFYUI_RESERVE_VRAM_GB", "1.5", true},
                 Case{"COMFYUI_RESERVE_VRAM_GB", "1.", false}, Case{"GPU_PROFILE", "16gb", true},
                 Case{"GPU_PROFILE", "32gb", false}, Case{"LANGUAGE", "", true}, Case{"LANGUAGE", "de", false},
                 Case{"LLM_PLACEMENT", "ram", true}, Case{"LLM_PLACEMENT", " RAM ", false}, Case{"BIND_HOST", "0.0.0.0", true},
                 Case{"BIND_HOST", "a b", false}, Case{"BIND_HOST", "[::1]", true}, Case{"BIND_HOST", "localhost", true},
                 Case{"BIND_HOST", "", true}, Case{"BIND_HOST", "studio-pc.example", false},
                 Case{"BIND_HOST", "192.0.2.7", false}, Case{"BIND_HOST", "[[::1]]", false},
                 // no switch of ComfyUI's that the studio sets, on any writer's road
                 Case{"COMFYUI_ARGS", "--lowvram --preview-method auto", true}, Case{"COMFYUI_ARGS", "--listen", false},
                 Case{"COMFYUI_ARGS", "--lis=0.0.0.0", false}, Case{"COMFYUI_ARGS", "--output-directory /tmp", false},
                 Case{"XAI_API_KEY", "anything at all", true},
                 Case{"NOT_IN_TABLE", "free text", true}, Case{"bad-key", "v", false},
                 Case{"HF_TOKEN", "a\nb", false},
                 // a safety switch takes only the words its reader knows (anything else reads as on)
                 Case{"PC_CONFIRM", "True", true}, Case{"PC_CONFIRM", "off", true}, Case{"PC_CONFIRM", "0", true},
                 Case{"PC_CONFIRM", "\"True\"", false}, Case{"PC_CONFIRM", "maybe", false},
                 Case{"PC_CONFIRM", "", false}}) {
    Error e = checkSetting(c.key, c.value);
    EXPECT_EQ(!e, c.ok) << c.key << "=" << c.value << ": " << e.message();
    // The kind is asked of refusals alone. Bad names, line breaks and range errors all have to
    // give errBadSetting, so a caller can tell them by one test.
    if (e) {
      EXPECT_TRUE(e.is(errBadSetting()));
    }
  }
}

TEST(Config, ParsedOnceByTheRowsRules) {
  Config c({{"GPU_PAUSE", " no "}, {"LEARNING", "False "}, {"PC_ACCESS", "yes"}, {"START_ON_LAUNCH", " true"},
            {"OLLAMA_PORT", "011434"}, {"COMFYUI_PORT", "junk"}, {"LLM_PLACEMENT", " Split "}});
  // This kind trims and ignores case before comparing with "false": "False " turns LEARNING off,
  // while " no " is some other word and leaves GPU_PAUSE on.
  EXPECT_TRUE(c.on("GPU_PAUSE"));     // on unless "false"
  EXPECT_FALSE(c.on("LEARNING"));
  EXPECT_TRUE(c.on("PC_ACCESS"));     // "true", "1" or "yes" as written
  // The leading space in " true" is enough to read as off, because this kind is not trimmed.
  EXPECT_FALSE(c.on("START_ON_LAUNCH"));
  EXPECT_TRUE(c.on("GPU_PAUSE_MISSING") == false);
  // Leading zeros are decimal: read as octal, "011434" would give 4892.
  EXPECT_EQ(c.port("OLLAMA_PORT"), 11434);
  EXPECT_EQ(c.port("COMFYUI_PORT"), 0);
  EXPECT_EQ(c.port("PANEL_PORT"), 0);  // not set at all
  // Trimmed and lowered before it is compared; a word that is not a placement, such as "cpu"
  // below, falls back to "gpu".
  EXPECT_EQ(c.llmPlacement(), "split");
  Config d = c.with({{"COMFYUI_PORT", "8188"}, {"LLM_PLACEMENT", "cpu"}});
  EXPECT_EQ(d.port("COMFYUI_PORT"), 8188);
  EXPECT_EQ(d.llmPlacement(), "gpu");
  EXPECT_EQ(c.port("COMFYUI_PORT"), 0) << "the copy leaves the original alone";
}

// A refusal must leave both the file and the running config as they were; an accepted value must
// change both, with no reload in between. The file is compared byte for byte, line ending
// included.
TEST(SaveSetting, RefusesAValueItsRowDoesNotAllowAndWritesNothing) {
  testutil::TempDir d;
  testutil::layRoot(d.path);
  App app(newPaths(d.path));
  testutil::put(app.p.Settings, "OLLAMA_PORT=11434\r\n");
  auto cfg = loadConfig(app.p);
  ASSERT_TRUE(cfg.ok());
  app.setConfig(cfg.value);
  Error e = saveSetting(app, "OLLAMA_PORT", "abc");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.is(errBadSetting()));
  EXPECT_EQ(e.message(), "настройка OLLAMA_PORT: недопустимое значение \"abc\"");
  EXPECT_EQ(testutil::get(app.p.Settings), "OLLAMA_PORT=11434\r\n");
  EXPECT_EQ(app.config()->port("OLLAMA_PORT"), 11434);
  ASSERT_FALSE(saveSetting(app, "OLLAMA_PORT", "11500"));
  EXPECT_EQ(app.config()->port("OLLAMA_PORT"), 11500);
  EXPECT_EQ(testutil::get(app.p.Settings), "OLLAMA_PORT=11500\r\n");
}

// The typed keys and the rows are one list: a key without a row would read by no rule.
TEST(SettingsTable, EveryTypedKeyHasItsRow) {
  std::string header = testutil::get(fs::path(TAVRO_SOURCE_DIR) / "launcher/src/core/settings.hpp");
  // Matches a declaration by its shape: a capitalised name, a brace and the quoted key, as in
  // GpuPause{"GPU_PAUSE"}. A key declared in another form is not found, and the count at the end
  // then fails.
  std::regex typed(R"re(\b[A-Z][A-Za-z]*\{"([A-Z0-9_]+)"\})re");
  std::set<std::string> keys;
  for (std::sregex_iterator m(header.begin(), header.end(), typed), end; m != end; ++m) {
    EXPECT_TRUE(keys.insert((*m)[1]).second) << "declared twice: " << (*m)[1];
    EXPECT_NE(settingRow(std::string((*m)[1])), nullptr) << (*m)[1];
  }
  // The keys found are distinct and have rows, so equal counts leave no row without a key.
  EXPECT_EQ(keys.size(), settingRows().size()) << "a row without its typed key";
}

// Each kind reads as its type; what does not read falls back as the readers always did.
TEST(Config, TypedReadsByKind) {
  namespace S = settings;
  // get gives what the text itself says, with 0 for an unreadable port and nullopt for an
  // unreadable number; getOr puts the row's default in that place. So "junk" for COMFYUI_PORT is 0
  // by get and 8188 by getOr.
  Config c({{"GPU_PAUSE", " no "}, {"LEARNING", "FALSE"}, {"THINKING", "Yes"}, {"PC_ACCESS", ""},
            {"PANEL_PORT", " 9000 "}, {"COMFYUI_PORT", "junk"}, {"OLLAMA_PORT", "+011434"},
            {"IMAGE_STEPS", "+12"}, {"STL_MAX_FACES", "0"}, {"JOB_TIMEOUT_S", "99999999999999999999"},
            {"MESH_NUM_CHUNKS", "-4"}, {"STYLE_TAGS", " anime , ,real,anime"}, {"MODELS_ADDED", ""},
            {"IMAGE_MODEL", ""}, {"VIDEO_MODEL", "wan"}, {"BIND_HOST", "0.0.0.0"}});
  EXPECT_TRUE(c.get(S::GpuPause));   // on unless "false"
  EXPECT_FALSE(c.get(S::Learning));
  EXPECT_TRUE(c.get(S::Thinking));   // "true", "1" or "yes"
  EXPECT_FALSE(c.get(S::PcAccess));  // an empty switch of this kind is off, whatever its default
  EXPECT_FALSE(c.get(S::StartOnLaunch)) << "not set at all";
  EXPECT_EQ(c.get(S::PanelPort), 9000);
  EXPECT_EQ(c.get(S::ComfyuiPort), 0);
  EXPECT_EQ(c.getOr(S::ComfyuiPort), 8188);
  EXPECT_EQ(c.get(S::OllamaPort), 11434);
  EXPECT_EQ(c.get(S::OpenwebuiPort), 0);
  EXPECT_EQ(c.get(S::ImageSteps), 12);
  // "0" is a number but lies below the row's minimum of 1, so it reads like no value.
  EXPECT_EQ(c.get(S::StlMaxFaces), std::nullopt);
  EXPECT_EQ(c.getOr(S::StlMaxFaces), 1000000);
  // Twenty digits do not fit in 64 bits; the reader must give nothing, not a wrapped number.
  EXPECT_EQ(c.get(S::JobTimeoutS), std::nullopt) << "past the range";
  EXPECT_EQ(c.get(S::MeshNumChunks), std::nullopt);
  EXPECT_EQ(c.getOr(S::MeshNumChunks), 0) << "no default: none";
  // Items are trimmed, empty ones dropped and repeats joined: " anime , ,real,anime" leaves two.
  EXPECT_EQ(c.get(S::StyleTags), (IdList{"anime", "real"}));
  EXPECT_TRUE(c.get(S::ModelsAdded).empty());
  EXPECT_EQ(c.get(S::ImageModel), "");
  EXPECT_EQ(c.getOr(S::ImageModel), "zimage");
  EXPECT_EQ(c.getOr(S::VideoModel), "wan");
  EXPECT_EQ(c.get(S::BindHost), "0.0.0.0");
  // text returns the value as written, spaces included, though get reads 9000 from it.
  EXPECT_EQ(c.text(S::PanelPort), " 9000 ");
  EXPECT_EQ(c.text(S::GpuPause), " no ");
}

// An unknown word leaves the switch on, so a typing mistake cannot turn the protection off.
// Reading and knowing are separate: "nope" reads as on, yet switchWordKnown denies it.
TEST(Config, ASafetySwitchIsOffOnlyForAnExplicitOffWord) {
  struct Case {
    const char* value;
    bool on, known;
  };
  for (auto c : {Case{"False", false, true}, Case{" off ", false, true}, Case{"0", false, true}, Case{"No", false, true},
                 Case{"True", true, true}, Case{"ON", true, true}, Case{"1", true, true}, Case{"yes", true, true},
                 Case{"\"True\"", true, false}, Case{"'False'", true, false}, Case{"nope", true, false},
                 Case{"", true, false}, Case{"false!", true, false}}) {
    SCOPED_TRACE(c.value);
    Config cfg(EnvMap{{"PC_CONFIRM", c.value}, {"WEBUI_AUTH", c.value}});
    EXPECT_EQ(cfg.get(settings::PcConfirm), c.on);
    EXPECT_EQ(cfg.get(settings::WebuiAuth), c.on) << "sign-in, which keeps the studio closed on the network";
    EXPECT_EQ(switchWordKnown(c.value), c.known);
  }
  // A missing key is not an empty one: "" reads as on for both switches, while a missing key takes
  // the row's default, which differs between them.
  EXPECT_TRUE(Config(EnvMap{}).get(settings::PcConfirm)) << "not set at all: its default";
  EXPECT_FALSE(Config(EnvMap{}).get(settings::WebuiAuth)) << "not set at all: its default";
}

TEST(SettingsTable, DefaultsReadByTheirKind) {
  namespace S = settings;
  EXPECT_EQ(defaultOf(S::PanelPort), 8081);
  EXPECT_EQ(defaultText(S::PanelPort.key), "8081");
  EXPECT_TRUE(defaultOf(S::GpuPause));
  EXPECT_FALSE(defaultOf(S::WebuiAuth));
  EXPECT_EQ(defaultOf(S::ImageSteps), 8);
  // This row's default text is empty, which for a number means no value, not 0.
  EXPECT_EQ(defaultOf(S::MeshNumChunks), std::nullopt);
  EXPECT_TRUE(defaultOf(S::StyleTags).empty());
  EXPECT_EQ(defaultOf(S::CloudModel), "x-ai/grok-4.3");
  EXPECT_EQ(defaultText("NOT_IN_TABLE"), "");
}

// A typed write gives the text its kind reads back as the same value.
TEST(SettingsTable, TypedWritesReadBackByTheirKind) {
  namespace S = settings;
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(settingWrite(S::GpuPause, true), (Pair{"GPU_PAUSE", "True"}));
  EXPECT_EQ(settingWrite(S::Learning, false), (Pair{"LEARNING", "False"}));
  EXPECT_EQ(settingWrite(S::OllamaPort, 11500), (Pair{"OLLAMA_PORT", "11500"}));
  EXPECT_EQ(settingWrite(S::StlMaxFaces, 1000000), (Pair{"STL_MAX_FACES", "1000000"}));
  // No value is written as an empty text, which reads back as no value.
  EXPECT_EQ(settingWrite(S::MeshNumChunks, std::nullopt), (Pair{"MESH_NUM_CHUNKS", ""}));
  // The ids come out in sorted order, so the same set gives the same text however it was listed.
  EXPECT_EQ(settingWrite(S::ModelsAdded, IdList{"wan", "krea2"}), (Pair{"MODELS_ADDED", "krea2,wan"}));
  EXPECT_EQ(settingWrite(S::StyleTags, IdList{}), (Pair{"STYLE_TAGS", ""}));
  EXPECT_EQ(settingWrite(S::Welcome, "done"), (Pair{"WELCOME", "done"}));

  Config c({settingWrite(S::GpuPause, false), settingWrite(S::Thinking, true), settingWrite(S::PanelPort, 9100),
            settingWrite(S::JobTimeoutS, 900), settingWrite(S::ModelsRemoved, IdList{"a", "b"})});
  EXPECT_FALSE(c.get(S::GpuPause));
  EXPECT_TRUE(c.get(S::Thinking));
  EXPECT_EQ(c.get(S::PanelPort), 9100);
  EXPECT_EQ(c.get(S::JobTimeoutS), 900);
  EXPECT_EQ(c.get(S::ModelsRemoved), (IdList{"a", "b"}));
  // What a typed write produces must also pass the check made on saving.
  for (const auto& [key, text] : c.values()) EXPECT_FALSE(checkSetting(key, text)) << key << "=" << text;
}

// What the settings page takes of a port or a number, by the kind of its row.
TEST(SettingsTable, RangesOfThePortsAndNumbers) {
  int ports = 0, numbers = 0;
  for (const SettingRow& r : settingRows()) {
    if (r.kind == SettingKind::Port) {
      ++ports;
      EXPECT_EQ(r.min, 1024) << r.key;
      EXPECT_EQ(r.max, 65535) << r.key;
      EXPECT_EQ(r.emptyIsDefault, r.key == "PANEL_PORT") << r.key;
    } else if (r.kind == SettingKind::Number) {
      ++numbers;
      EXPECT_EQ(r.min, 1) << r.key;
      EXPECT_FALSE(r.emptyIsDefault) << r.key;
    } else {
      // Kinds without a range leave both bounds at 0.
      EXPECT_EQ(r.min, 0) << r.key;
      EXPECT_EQ(r.max, 0) << r.key;
    }
  }
  // Exact counts: a new port or number row has to be counted here too.
  EXPECT_EQ(ports, 4);
  EXPECT_EQ(numbers, 4);
}

// What the reader takes is what a writer may write: a value one byte longer than the longest
// line of settings.env is refused with the reason, and the file keeps loading.
TEST(SettingsTable, TheLongestLineWrittenIsTheLongestTheReaderTakes) {
  testutil::TempDir d;
  fs::path file = d.path / "settings.env";
  // The limit covers the whole line. The key, "=" and the line ending take 9 + 1 + 2 = 12 bytes,
  // so the value may have the limit less 12.
  const size_t longest = kSettingLineLimit - std::string("XAI_MODEL=\r\n").size();
  ASSERT_FALSE(writeSettings(file, {{"XAI_MODEL", std::string(longest, 'a')}}));
  auto back = readEnvFile(file);
  ASSERT_FALSE(back.err) << back.err.message();
  EXPECT_EQ(back.value["XAI_MODEL"].size(), longest);
  Error e = writeSettings(file, {{"XAI_MODEL", std::string(longest + 1, 'a')}});
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.is(errBadSetting()));
  EXPECT_NE(e.message().find("XAI_MODEL"), std::string::npos) << e.message();
  EXPECT_NE(e.message().find(std::to_string(longest)), std::string::npos) << "the reason names the limit";
  EXPECT_FALSE(readEnvFile(file).err) << "the refused value was not written";
  // The check refuses an overlong value by itself, before any file is involved.
  EXPECT_TRUE(checkSetting("HF_TOKEN", std::string(1 << 20, 'h')).is(errBadSetting()));
}
