/*
 * Compares the texts quoted in the launcher's sources with the JSON files of translations, read
 * from TAVRO_SOURCE_DIR. quotedTexts picks the literals out of the source text and verbs lists the
 * printf placeholders of a string. The first test looks up the quoted texts among the keys; the
 * second compares the pairs themselves and tries the built-in table.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <regex>

#include "tavro/i18n.hpp"
#include "support/testutil.hpp"

namespace tavro {
const char* launcherTextTable();
}
using namespace tavro;

namespace {
// Keeps the placeholders in order, flags and precision included: "%s: %.1f" gives "%s" and "%.1f".
// A translation that swaps or drops one gives another list.
std::vector<std::string> verbs(const std::string& s) {
  static const std::regex re("%[-+ 0#]*[0-9]*(\\.[0-9]+)?[a-zA-Z%]");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it) out.push_back(it->str());
  return out;
}

// The texts the sources hand to T as literals ("a" "b" joined, the usual escapes read).
std::vector<std::string> quotedTexts(const std::string& src) {
  std::vector<std::string> out;
  auto blank = [&](size_t& i) {
    while (i < src.size() && std::isspace(static_cast<unsigned char>(src[i]))) ++i;
  };
  for (size_t at = src.find("T("); at != std::string::npos; at = src.find("T(", at + 2)) {
    // Skips names that merely end in T, such as xT(.
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(src[at - 1])) || src[at - 1] == '_')) continue;
    size_t i = at + 2;
    blank(i);
    std::string text;
    bool literal = false;
    while (i < src.size() && src[i] == '"') {
      literal = true;
      for (++i; i < src.size() && src[i] != '"'; ++i) {
        if (src[i] != '\\' || i + 1 >= src.size()) {
          text += src[i];
          continue;
        }
        char e = src[++i];
        // Escapes other than n, t and r stand for the character itself, which covers \" and \\.
        text += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
      }
      ++i;
      blank(i);
    }
    // Taken only when the literal is the whole argument; T(name) or a literal followed by anything
    // but ")" is passed over.
    if (literal && i < src.size() && src[i] == ')') out.push_back(text);
  }
  return out;
}

}  // namespace

// A quoted text without its pair would stay Russian in the English interface.
TEST(Texts, EveryTextTheSourcesQuoteHasItsPair) {
  EXPECT_EQ(quotedTexts("T(\"a\" \n \"b\\n\") xT(\"no\") T(name) T(\"c\\\"d\")"),
            (std::vector<std::string>{"ab\n", "c\"d"}));
  std::set<std::string> keys;
  for (auto& f : fs::directory_iterator(fs::path(TAVRO_SOURCE_DIR) / "launcher/texts")) {
    json pairs = json::parse(testutil::get(f.path()));
    for (auto it = pairs.begin(); it != pairs.end(); ++it) keys.insert(it.key());
  }
  size_t seen = 0;
  for (auto& f : fs::recursive_directory_iterator(fs::path(TAVRO_SOURCE_DIR) / "launcher/src")) {
    if (f.path().extension() != ".cpp" && f.path().extension() != ".hpp") continue;
    for (const std::string& t : quotedTexts(testutil::get(f.path()))) {
      ++seen;
      EXPECT_TRUE(keys.count(t)) << f.path().filename() << ": " << t;
    }
  }
  EXPECT_GT(seen, 400u);  // the scan still finds the texts
}

TEST(Texts, BuiltInTableIsUsedAndEveryPairKeepsItsPlaceholders) {
  registerTextTable(launcherTextTable());
  setLang("en");
  EXPECT_EQ(T("подготовка"), "preparing");
  // The language is shared state, so it is set back for the tests that follow.
  setLang("ru");
  size_t pairs = 0;
  std::map<std::string, std::pair<std::string, std::string>> seenIn;  // key -> (English, file)
  for (auto& f : fs::directory_iterator(fs::path(TAVRO_SOURCE_DIR) / "launcher/texts")) {
    std::string text = testutil::get(f.path());
    // Parsed without exceptions, so a broken file fails the next line with its path. Three pairs
    // must give five line breaks: one after each brace and one per pair.
    json j = json::parse(text, nullptr, false);
    ASSERT_TRUE(j.is_object()) << f.path();
    // one pair a line, so merges stay readable
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), j.size() + 2) << f.path();
    for (auto it = j.begin(); it != j.end(); ++it) {
      EXPECT_EQ(verbs(it.key()), verbs(it->get<std::string>())) << it.key();
      // one text may be listed by two areas, but never with two translations
      auto [prev, fresh] = seenIn.emplace(it.key(), std::make_pair(it->get<std::string>(), f.path().filename().string()));
      // emplace keeps the first entry of a repeated key, so prev is the earlier translation to
      // compare with.
      EXPECT_TRUE(fresh || prev->second.first == it->get<std::string>())
          << it.key() << " differs between " << prev->second.second << " and " << f.path().filename();
      ++pairs;
    }
  }
  EXPECT_GT(pairs, 20u);
}
