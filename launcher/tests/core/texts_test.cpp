#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "tavro/i18n.hpp"
#include "support/testutil.hpp"

namespace tavro {
const char* launcherTextTable();
}
using namespace tavro;

namespace {
std::vector<std::string> verbs(const std::string& s) {
  static const std::regex re("%[-+ 0#]*[0-9]*(\\.[0-9]+)?[a-zA-Z%]");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it) out.push_back(it->str());
  return out;
}
}  // namespace

TEST(Texts, BuiltInTableIsUsedAndEveryPairKeepsItsPlaceholders) {
  registerTextTable(launcherTextTable());
  setLang("en");
  EXPECT_EQ(T("подготовка"), "preparing");
  setLang("ru");
  size_t pairs = 0;
  std::map<std::string, std::pair<std::string, std::string>> seenIn;  // key -> (English, file)
  for (auto& f : fs::directory_iterator(fs::path(TAVRO_SOURCE_DIR) / "launcher/texts")) {
    std::string text = testutil::get(f.path());
    json j = json::parse(text, nullptr, false);
    ASSERT_TRUE(j.is_object()) << f.path();
    // one pair a line, so merges stay readable
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), j.size() + 2) << f.path();
    for (auto it = j.begin(); it != j.end(); ++it) {
      EXPECT_EQ(verbs(it.key()), verbs(it->get<std::string>())) << it.key();
      // one text may be listed by two areas, but never with two translations
      auto [prev, fresh] = seenIn.emplace(it.key(), std::make_pair(it->get<std::string>(), f.path().filename().string()));
      EXPECT_TRUE(fresh || prev->second.first == it->get<std::string>())
          << it.key() << " differs between " << prev->second.second << " and " << f.path().filename();
      ++pairs;
    }
  }
  EXPECT_GT(pairs, 20u);
}
