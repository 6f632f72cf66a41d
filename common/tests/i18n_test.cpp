/*
 * Checks that Russian text, which serves as its own lookup key, is turned into English through a
 * registered table. T translates one string, while translateAll changes a whole value in place,
 * going through records, containers, variants and JSON. Both follow the language last chosen by
 * setLang, which is shared by the whole process. The fixture therefore registers the table and
 * fixes the locale variables before each test, and goes back to Russian after it.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"

using namespace tavro;

namespace {
struct Entry {
  std::string label;
  std::vector<std::string> notes;
  int size = 0;
  std::string secretKey_;  // private to the implementation: not exposed as a field
  // A walk sees just the members passed to f here. A new member that should be translated has to
  // be added to this list; one left out, like secretKey_, keeps its text.
  template <class F>
  void forEachField(F&& f) {
    f(label);
    f(notes);
    f(size);
  }
};
struct Cat {
  std::vector<Entry> entries;
  std::map<std::string, std::string> names;
  std::map<std::string, Entry> files;
  std::optional<std::string> hint;
  template <class F>
  void forEachField(F&& f) {
    f(entries);
    f(names);
    f(files);
    f(hint);
  }
};

class I18n : public ::testing::Test {
 protected:
  void SetUp() override {
    registerTextTable(R"({
 "подготовка": "preparing",
 "нет %s: %w": "missing %s: %w",
 "пусто": "",
 "картинки": "pictures"
})");
    // The locale variables of the machine running the tests would otherwise decide the result
    // wherever the system language is asked for.
    setenv("LANG", "en_US.UTF-8", 1);
    unsetenv("LANGUAGE");
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
  }
  void TearDown() override { setLang("ru"); }
};
}  // namespace

TEST_F(I18n, LanguageSettingAndLookup) {
  // Spaces around the setting and its letter case do not matter: "  EN " gives "en".
  setLang("  EN ");
  EXPECT_EQ(uiLang(), "en");
  EXPECT_EQ(T("подготовка"), "preparing");
  EXPECT_EQ(T("нет такого"), "нет такого");  // missing entry stays Russian
  EXPECT_EQ(T("пусто"), "пусто");            // empty entry stays Russian
  // The translation keeps the placeholders in the order of the key, since the arguments are passed
  // once for both languages: %s takes the path and %w the error's message.
  EXPECT_EQ(format(T("нет %s: %w"), "/x", Error::make("boom")), "missing /x: boom");
  setLang("ru");
  EXPECT_EQ(T("подготовка"), "подготовка");
  EXPECT_EQ(format(T("нет %s: %w"), "/x", Error::make("boom")), "нет /x: boom");
  // The table has been used by now, so the count is taken after its build and the three switches
  // below must add nothing.
  int builds = textTableBuilds();
  setLang("en");
  setLang("ru");
  setLang("en");
  EXPECT_EQ(textTableBuilds(), builds);  // built once per process
}

TEST_F(I18n, OtherValuesMeanTheSystemLanguage) {
  struct C {
    const char* setting;
    const char* lang;
    const char* want;
  } cases[] = {
      {"de", "uk_UA.UTF-8", "ru"}, {"", "be_BY", "ru"},       {"", "kk_KZ.UTF-8", "ru"},
      {"", "ru_RU.UTF-8", "ru"},   {"xx", "de_DE.UTF-8", "en"}, {"", "C", "en"},
  };
  // A setting that is neither language falls back to LANG: "de" with uk_UA gives "ru", "xx" with
  // de_DE gives "en".
  for (auto& c : cases) {
    setenv("LANG", c.lang, 1);
    setLang(c.setting);
    EXPECT_EQ(uiLang(), c.want) << c.setting << " / " << c.lang;
  }
  // LANG is still "C" from the last case, so "ru" can come only from the second item of the
  // LANGUAGE list. Next LANGUAGE is "en" and LANG alone brings "ru"; with fr_FR neither does, and
  // the answer is "en".
  setenv("LANGUAGE", "en:uk", 1);
  EXPECT_EQ(systemLang(), "ru");
  setenv("LANGUAGE", "en", 1);
  setenv("LANG", "ru_RU.UTF-8", 1);
  EXPECT_EQ(systemLang(), "ru");
  setenv("LANG", "fr_FR.UTF-8", 1);
  EXPECT_EQ(systemLang(), "en");
  unsetenv("LANGUAGE");
}

TEST_F(I18n, TranslateAllWalksRecordsButNotMapRecordsOrKeys) {
  Cat c;
  // The last value has an entry in the table, so it would change if the walk reached secretKey_.
  c.entries.push_back({"картинки", {"подготовка", "id-1"}, 3, "подготовка"});
  c.names["подготовка"] = "картинки";
  c.files["f"] = Entry{"картинки", {}, 0, ""};
  c.hint = "подготовка";
  setLang("ru");
  // translateAll works in place, so the Russian pass runs on a copy and leaves c for the English
  // one.
  Cat ru = c;
  translateAll(ru);
  EXPECT_EQ(ru.entries[0].label, "картинки");  // Russian: unchanged
  setLang("en");
  translateAll(c);
  EXPECT_EQ(c.entries[0].label, "pictures");
  EXPECT_EQ(c.entries[0].notes[0], "preparing");
  EXPECT_EQ(c.entries[0].notes[1], "id-1");
  EXPECT_EQ(c.entries[0].secretKey_, "подготовка");
  EXPECT_EQ(c.names.begin()->first, "подготовка");  // keys stay
  EXPECT_EQ(c.names["подготовка"], "pictures");
  EXPECT_EQ(c.files["f"].label, "картинки");  // a record in a map stays
  EXPECT_EQ(*c.hint, "preparing");
}

TEST_F(I18n, ArraysAndVariantsAreWalked) {
  setLang("en");
  std::array<std::string, 2> a{"картинки", "x"};
  std::variant<int, std::string> v = std::string("подготовка");
  std::variant<int, std::string> n = 5;
  translateAll(a);
  translateAll(v);
  translateAll(n);
  EXPECT_EQ(a[0], "pictures");
  EXPECT_EQ(std::get<std::string>(v), "preparing");
  EXPECT_EQ(std::get<int>(n), 5);
}

TEST_F(I18n, JsonValuesAreWalkedToo) {
  setLang("en");
  json j = json::parse(R"({"a":["картинки",{"b":"подготовка"}],"n":1})");
  translateAll(j);
  EXPECT_EQ(j["a"][0], "pictures");
  EXPECT_EQ(j["a"][1]["b"], "preparing");
  EXPECT_EQ(j["n"], 1);
}
