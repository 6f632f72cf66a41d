#include <gtest/gtest.h>

#include "core/init_values.hpp"

using namespace tavro;

TEST(InitValues, LocalTokenIsStableHexOf24Bytes) {
  const std::string& t = localToken();
  EXPECT_EQ(t.size(), 48u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(&t, &localToken());
  EXPECT_NE(t, std::string(48, '0'));
}

TEST(InitValues, OptionLabels) {
  EXPECT_EQ(optionLabels().size(), 23u);
  EXPECT_EQ(optionLabel("GPU_PROFILE", "8gb"), "До 10 ГБ");
  EXPECT_EQ(optionLabel("VIDEO_RES", "480p"), "480p");
  EXPECT_EQ(optionLabel("LANGUAGE", ""), "Как в системе");
  EXPECT_EQ(optionLabel("GPU_PROFILE", "nope"), "");
  auto presets = presetLabels();
  ASSERT_EQ(presets.size(), 4u);
  EXPECT_EQ(presets[0].value, "local");
  EXPECT_EQ(presets[3].label, "OpenRouter бесплатная");
}
