#include <gtest/gtest.h>

#include "tavro/platform/dialogs.hpp"

using namespace tavro::platform;

// The log gets one line per box; a terminal gets the box whole, each box set apart.
TEST(HeadlessDialogs, EachBoxGoesToTheLogAsALineAndToATerminalWhole) {
  std::vector<std::string> log, term;
  HeadlessDialogs d([&](const std::string& l) { log.push_back(l); }, true,
                    [&](const std::string& t) { term.push_back(t); });
  d.showError("Tavro Studio", "the start failed:\nport taken\n\nDetails: data/logs");
  d.showInfo("Update", "done\n");
  EXPECT_TRUE(d.confirm("Question", "go on?"));
  EXPECT_EQ(log, (std::vector<std::string>{"box: Tavro Studio: the start failed: | port taken |  | Details: data/logs",
                                           "box: Update: done | ", "box: Question: go on?"}));
  EXPECT_EQ(term, (std::vector<std::string>{"\nTavro Studio\nthe start failed:\nport taken\n\nDetails: data/logs\n\n",
                                            "\nUpdate\ndone\n\n", "\nQuestion\ngo on?\n\n"}));
  EXPECT_EQ(d.boxes().size(), 3u);
  HeadlessDialogs quiet;  // neither: only the record
  quiet.showError("t", "x");
  EXPECT_EQ(quiet.boxes().size(), 1u);
}

// Without a screen the question is logged like any box and answered by its default button.
TEST(HeadlessDialogs, AQuestionIsLoggedAndAnsweredByItsDefaultButton) {
  std::vector<std::string> log;
  HeadlessDialogs d([&](const std::string& l) { log.push_back(l); });
  EXPECT_EQ(d.ask("Setup", "Keep your data?", Buttons::YesNoCancel, Icon::Question, Button::No), Button::No);
  EXPECT_EQ(d.ask("Setup", "Close it?", Buttons::OkCancel, Icon::Warning, Button::Cancel), Button::Cancel);
  EXPECT_EQ(log, (std::vector<std::string>{"box: Setup: Keep your data?", "box: Setup: Close it?"}));
  ASSERT_EQ(d.boxes().size(), 2u);
  EXPECT_EQ(d.boxes()[0].kind, Box::Ask);
}
