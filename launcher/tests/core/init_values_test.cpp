#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/init_values.hpp"
#include "core/settings.hpp"

using namespace tavro;

TEST(InitValues, LocalTokenIsStableHexOf24Bytes) {
  const std::string& t = localToken();
  EXPECT_EQ(t.size(), 48u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(&t, &localToken());
  EXPECT_NE(t, std::string(48, '0'));
}

TEST(InitValues, OptionLabels) {
  EXPECT_EQ(optionLabels().size(), 26u);
  EXPECT_EQ(optionLabel("GPU_PROFILE", "8gb"), "До 10 ГБ");
  EXPECT_EQ(optionLabel("VIDEO_RES", "480p"), "480p");
  EXPECT_EQ(optionLabel("LANGUAGE", ""), "Как в системе");
  EXPECT_EQ(optionLabel("GPU_PROFILE", "nope"), "");
  auto presets = presetLabels();
  ASSERT_EQ(presets.size(), 4u);
  EXPECT_EQ(presets[0].value, "local");
  EXPECT_EQ(presets[3].label, "OpenRouter бесплатная");
}

// The labels belong to the table's rows: a choice setting's labels are its choices, in their
// order, so the settings pages, built from the choices, show every one of them.
TEST(InitValues, LabelsFollowTheTableChoices) {
  std::map<std::string, std::vector<std::string>> labelled;
  for (const OptionLabel& l : optionLabels()) {
    const SettingRow* row = settingRow(l.setting);
    ASSERT_NE(row, nullptr) << l.setting << " has no row";
    EXPECT_FALSE(l.label.empty()) << l.setting << "=" << l.value;
    EXPECT_FALSE(checkSetting(l.setting, l.value)) << l.setting << "=" << l.value;
    labelled[std::string(l.setting)].push_back(l.value);
  }
  for (auto& [key, values] : labelled) {
    const SettingRow* row = settingRow(key);
    if (row->kind != SettingKind::Choice) continue;
    std::vector<std::string> choices(row->choices.begin(), row->choices.end());
    // the pages build the video resolution's "auto" from the card
    if (key == "VIDEO_RES") choices.erase(choices.begin());
    EXPECT_EQ(values, choices) << key;
  }
  EXPECT_EQ(labelled.size(), 8u);
}
