/*
 * Checks how the chat's system prompt is assembled, uploaded, reset and rendered, how the list of
 * models that goes into it is worded, and how the shipped texts spell folders. The merge tests
 * write real files through a rig and compare the whole result, while rendering and the model list
 * work on values made in the test. The language switch outlives a single call, so tests that turn
 * English on set it back to false at the end.
 */
#include <gtest/gtest.h>

#include "chat/system_prompt.hpp"
#include "support/rig.hpp"

using namespace tavro;
namespace fs = std::filesystem;

namespace {

// Sets Russian first, because the heading above the local additions is expected in that language,
// then writes a short template that holds both placeholders. Merging must leave them unfilled;
// only rendering replaces them.
struct PromptRig : hwtest::Rig {
  PromptRig() {
    hwtest::english(false);
    testutil::put(app->p.SystemPrompt, "template {{REPLY_LANGUAGE}}\n{{MODELS}}");
  }
};

}  // namespace

TEST(SystemPrompt, TheOverrideWinsAloneTheLocalAdditionsFollowTheTemplateAndBlankFilesCountAsAbsent) {
  struct Case {
    const char *over, *local;  // nullptr: no file
    const char* source;
    std::string merged;
  } cases[] = {
      {nullptr, nullptr, "shipped", "template {{REPLY_LANGUAGE}}\n{{MODELS}}"},
      {" \r\n\t", nullptr, "shipped", "template {{REPLY_LANGUAGE}}\n{{MODELS}}"},
      {nullptr, "mine", "local",
       "template {{REPLY_LANGUAGE}}\n{{MODELS}}\n\n---\n\n## Локальные дополнения (только на этом компьютере)\n\nmine"},
      {"  \n", "mine", "local",
       "template {{REPLY_LANGUAGE}}\n{{MODELS}}\n\n---\n\n## Локальные дополнения (только на этом компьютере)\n\nmine"},
      {"whole\n", "mine", "override", "whole\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.merged);
    // Each case needs a rig of its own: a nullptr in the table means the file must be absent, not
    // left over from the case before.
    PromptRig r;
    if (c.over) testutil::put(r.app->p.SystemPromptOverride, c.over);
    if (c.local) testutil::put(r.app->p.SystemPromptLocal, c.local);
    auto m = loadMergedSystemPrompt(r.app->p);
    ASSERT_FALSE(m.err) << m.err.message();
    EXPECT_EQ(m.value, c.merged);
    EXPECT_EQ(systemPromptSource(r.app->p), c.source);
  }
  PromptRig r;
  // Without the template there is nothing to append to, so the load must report an error and not
  // return an empty prompt.
  fs::remove(r.app->p.SystemPrompt);
  EXPECT_TRUE(loadMergedSystemPrompt(r.app->p).err) << "the shipped template must exist";
}

// The limit is 512 * 1024 = 524288 bytes, counted after a leading mark is dropped, so three mark
// bytes plus 524288 letters still pass while 524289 letters fail. In the refused texts, C3 opens a
// two-byte sequence that 28 cannot continue, and C0 AF is an overlong form. The text with a NUL
// passes its length, 8, since a plain literal would end at the NUL.
TEST(SystemPrompt, UploadsAreCheckedSavedWithoutAByteOrderMarkAndResetKeepsOneBackup) {
  struct Case {
    std::string text, err;
  } cases[] = {
      {" \n\t ", "Файл пустой"},
      {std::string(524288, 'a'), ""},
      {std::string(524289, 'a'), "Файл больше 512 КБ — это не похоже на системный промпт"},
      {"bad \xC3\x28 byte", "Это не текстовый файл в UTF-8"},
      {std::string("nul\0here", 8), "Это не текстовый файл в UTF-8"},
      {"overlong \xC0\xAF", "Это не текстовый файл в UTF-8"},
      {"ok: привет, 🎲", ""},
      // what is written is checked: the mark is dropped before the blank check
      {"\xEF\xBB\xBF", "Файл пустой"},
      {"\xEF\xBB\xBF\r\n\r\n", "Файл пустой"},
      {"\xEF\xBB\xBF" + std::string(524288, 'a'), ""},
  };
  // An accepted text gives an error with an empty message, which is why "" stands for success in
  // the table. Only 20 bytes go into the failure note, to keep half a megabyte out of it.
  for (auto& c : cases) EXPECT_EQ(checkPromptText(c.text).message(), c.err) << c.text.substr(0, 20);

  PromptRig r;
  EXPECT_FALSE(resetSystemPromptOverride(r.app->p)) << "nothing to reset is no error";
  EXPECT_FALSE(fs::exists(r.app->p.SystemPromptOverride.string() + ".bak"));
  // The literal is split because f is a hex digit: joined, \xBF and the f of "first" would read as
  // one escape.
  ASSERT_FALSE(saveSystemPromptOverride("\xEF\xBB\xBF" "first", r.app->p));
  EXPECT_EQ(testutil::get(r.app->p.SystemPromptOverride), "first");
  EXPECT_TRUE(saveSystemPromptOverride("", r.app->p)) << "a rejected text";
  EXPECT_EQ(testutil::get(r.app->p.SystemPromptOverride), "first") << "left untouched";
  EXPECT_EQ(saveSystemPromptOverride("\xEF\xBB\xBF\n\n", r.app->p).message(), "Файл пустой");
  EXPECT_EQ(testutil::get(r.app->p.SystemPromptOverride), "first") << "a mark and line ends alone save nothing";
  // The first reset leaves "first" as the backup and the second must replace it with "second", so
  // an existing .bak may not make a reset fail.
  ASSERT_FALSE(resetSystemPromptOverride(r.app->p));
  ASSERT_FALSE(saveSystemPromptOverride("second", r.app->p));
  ASSERT_FALSE(resetSystemPromptOverride(r.app->p));
  EXPECT_FALSE(fs::exists(r.app->p.SystemPromptOverride));
  EXPECT_EQ(testutil::get(r.app->p.SystemPromptOverride.string() + ".bak"), "second");
}

TEST(SystemPrompt, RenderingFillsEveryPlaceholderOnceAndNeverSearchesWhatItPutIn) {
  hwtest::english(false);
  EXPECT_EQ(renderSystemPrompt("no placeholders {{OTHER}}", "M"), "no placeholders {{OTHER}}");
  // The inserted list contains the placeholder itself. Replacing in the finished text again would
  // expand it once more, or without end.
  EXPECT_EQ(renderSystemPrompt("{{MODELS}}|{{MODELS}}", "list {{MODELS}}"), "list {{MODELS}}|list {{MODELS}}");
  EXPECT_EQ(renderSystemPrompt("{{REPLY_LANGUAGE}}.", ""), "Отвечай на языке пользователя (по умолчанию — по-русски).");
  hwtest::english(true);
  EXPECT_EQ(renderSystemPrompt("{{REPLY_LANGUAGE}}.", ""), "Answer in the user's language (English by default).");
  hwtest::english(false);
}

TEST(ModelsPrompt, ListsInstalledGeneratorsMarksDefaultsAndNamesWhatIsMissing) {
  hwtest::english(true);
  Catalog cat;
  cat.Tags = {{"anime", "Anime"}, {"photo", "Photo"}};
  auto f = [](const std::string& name) { return CatalogFile{"", {name}, "", "", 0}; };
  // The four generators cover the install rule: zimage has its file, bare needs none and so counts
  // as installed, flux lacks its file, and ghost has its main file but lacks a LoRA. zimage also
  // shows that the hint is printed in preference to the description, and that styles follow the
  // entry's own order, not that of Tags.
  cat.Image = {{"zimage", "Z-Image", "", 0, "", "fast photos", "use for photos", "", {f("z.safetensors")}, {}, {"photo", "anime"}},
               {"bare", "Bare", "", 0, "", "no tags", "", "", {}, {}, {}},
               {"flux", "Flux", "", 0, "", "", "", "", {f("missing.safetensors")}, {}, {"photo"}},
               {"ghost", "Ghost", "", 0, "", "", "", "", {f("z.safetensors")}, {f("lora-missing")}, {"nosuch"}}};
  cat.Edit.Files = {f("z.safetensors")};
  // Unlike image generators, a video model that is not on disk stays in the list with a note, even
  // when it is the default.
  cat.Video = {{"rapid", "Rapid", "quick", {f("z.safetensors")}}, {"wan", "Wan", "slow", {f("missing.safetensors")}}};
  auto onDisk = [](const CatalogFile& c) { return c.Names[0] == "z.safetensors"; };
  std::string want =
      "Installed image generators (generate_image, `model` parameter) — pick by the style of the request:\n"
      "- `zimage` (Z-Image; styles: Photo, Anime): use for photos — default\n"
      "- `bare` (Bare; styles: ): no tags\n"
      "Not installed (do not pick them; if the user asks for such a style, suggest enabling it in “Settings → "
      "Generation”): Flux, Ghost.\n"
      "\nVideo (animate_image, `model` parameter):\n"
      "- `rapid` (Rapid): quick\n"
      "- `wan` (Wan): slow — NOT INSTALLED — default\n";
  EXPECT_EQ(modelsPrompt(cat, onDisk, "zimage", "wan"), want);
  // emptied settings are their defaults here too, as in the tool's valves; a blank one reads the same
  EXPECT_EQ(modelsPrompt(cat, onDisk, Config(EnvMap{{"IMAGE_MODEL", ""}, {"VIDEO_MODEL", "wan"}})), want);
  EXPECT_EQ(modelsPrompt(cat, onDisk, Config(EnvMap{{"IMAGE_MODEL", "  "}, {"VIDEO_MODEL", "wan"}})), want);
  EXPECT_EQ(modelsPrompt(cat, onDisk, Config(EnvMap{{"VIDEO_MODEL", ""}})).find("- `rapid` (Rapid): quick — default\n") !=
                std::string::npos,
            true);

  // editing missing, no default image generator, everything else installed
  cat.Image.resize(2);
  cat.Edit.Files = {f("missing.safetensors")};
  // Ids passed directly are taken as they are, so two empty ones mark no default, whereas the
  // Config overload above turns an empty setting into its default.
  std::string got = modelsPrompt(cat, onDisk, "", "");
  EXPECT_EQ(got.find("Not installed"), std::string::npos);
  EXPECT_EQ(got.find(" — default"), std::string::npos);
  EXPECT_NE(got.find("\nEditing (Qwen Image Edit 2511) is NOT INSTALLED: edit_image, change_pose, change_view, "
                     "change_outfit do not work — tell the user so.\n\nVideo"),
            std::string::npos);
  hwtest::english(false);
}

// The studio runs on Linux: the shipped texts name folders with "/", never "data\workspace".
TEST(SystemPrompt, TheShippedTextsNameFoldersTheLinuxWay) {
  fs::path src = fs::path(TAVRO_SOURCE_DIR) / "openwebui";
  std::vector<fs::path> texts{src / "system_prompt.md"};
  for (auto& e : fs::recursive_directory_iterator(src / "knowledge"))
    if (e.path().extension() == ".md") texts.push_back(e.path());
  // Guards against a pass over nothing: if the knowledge folder lost its texts, the loop below
  // would find no fault.
  ASSERT_GE(texts.size(), 5u);
  for (auto& t : texts) {
    std::string text = testutil::get(t);
    for (const char* dir : {"data\\", "models\\", "output\\", "workspace\\"})
      EXPECT_EQ(text.find(dir), std::string::npos) << t << " has " << dir;
  }
}
