#include <gtest/gtest.h>

#include <clocale>
#include <vector>

#include "tavro/platform/text_case.hpp"

using tavro::platform::lowerCodePoint;

// Cyrillic capitals lower whatever locale the process runs under: the suggestions
// compare requests in lower case, and a launcher started under "C" must see "Кот" as "кот".
TEST(TextCase, LowersLettersOfEveryScriptUnderTheCLocale) {
  struct Case {
    char32_t in, want;
  };
  const std::vector<Case> cases = {
      {U'A', U'a'},     {U'z', U'z'},     {U'7', U'7'},   {U'_', U'_'},
      {U'Я', U'я'},     {U'А', U'а'},     {U'Ё', U'ё'},   {U'Ѐ', U'ѐ'},  // 0x400-0x40f lower by 0x50
      {U'я', U'я'},     {U'É', U'é'},     {U'Σ', U'σ'},   {0x1F600, 0x1F600},
  };
  std::setlocale(LC_CTYPE, "C");
  for (const auto& c : cases) EXPECT_EQ(lowerCodePoint(c.in), c.want) << static_cast<uint32_t>(c.in);
}
