#include "hardware/llmspeed.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/testutil.hpp"
#include "tavro/testing/process_locale.hpp"

using namespace tavro;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* gen(double whole, double last3 = 0) {
  static std::string s;
  s = "slot print_timing: id 0 | n_gen = 120, tg = " + std::to_string(whole) + " t/s";
  if (last3 > 0) s += ", tg_3s = " + std::to_string(last3) + " t/s";
  s += "\n";
  return s.c_str();
}
const char* const promptLine =
    "slot update_slots: prompt processing, n_tokens = 512, progress = 1.0, t = 0.50 s / 1024.5 tokens per second\n";
const char* const endLine = "slot      release: id  0 | task 7 | stop processing: n_tokens = 600\n";

void append(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::app | std::ios::binary);
  f << text;
}

}  // namespace

TEST(LLMSpeed, FollowsTheLogThroughAnAnswerAndItsEnd) {
  testutil::TempDir d;
  FakeClock clock;
  llmSpeed s;
  s.path = d.path / "ollama.log";
  s.poll(clock);  // no file yet
  EXPECT_FALSE(s.started);
  append(s.path, "");
  s.poll(clock);
  ASSERT_TRUE(s.started);

  append(s.path, promptLine);
  append(s.path, gen(35.2, 38.0));
  s.poll(clock);
  EXPECT_TRUE(s.active);
  EXPECT_DOUBLE_EQ(s.prompt, 1024.5);
  EXPECT_NEAR(s.gen, 38.0, 1e-6) << "the 3-second rate while the answer runs";
  append(s.path, endLine);
  s.poll(clock);
  EXPECT_FALSE(s.active);
  EXPECT_NEAR(s.gen, 35.2, 1e-6) << "the whole answer's rate after its end";

  // a line cut by the poll is read whole at the next one
  std::string cut = gen(20.0);
  append(s.path, cut.substr(0, 30));
  s.poll(clock);
  EXPECT_FALSE(s.active);
  append(s.path, cut.substr(30));
  s.poll(clock);
  EXPECT_TRUE(s.active);
  EXPECT_NEAR(s.gen, 20.0, 1e-6);
  // silence for 16 s ends the activity, the figures stay
  clock.advance(16s);
  s.poll(clock);
  EXPECT_FALSE(s.active);
  EXPECT_NEAR(s.gen, 20.0, 1e-6);

  // Ollama started again: its new, shorter log is read from the start
  testutil::put(s.path, gen(9.5));
  s.poll(clock);
  EXPECT_NEAR(s.gen, 9.5, 1e-6);
}

TEST(LLMSpeed, ALargeLogAtLaunchIsReadOnlyOverItsLastMebibyteAndShowsNoWork) {
  testutil::TempDir d;
  FakeClock clock;
  fs::path log = d.path / "ollama.log";
  append(log, gen(99.0));  // lies beyond the last MiB
  append(log, std::string(3 << 20, 'x') + "\n");
  append(log, promptLine);
  append(log, gen(41.0, 44.0));
  llmSpeed s;
  s.path = log;
  s.poll(clock);
  EXPECT_FALSE(s.active) << "an old tail is no work now";
  EXPECT_NEAR(s.gen, 41.0, 1e-6) << "the last answer's speed";
  EXPECT_EQ(s.offset, static_cast<int64_t>(fs::file_size(log)));
}

// Ollama's log is outside text: a line of any length is read in one pass, never a crash.
TEST(LLMSpeed, LinesOfAMebibyteAreReadWithoutHarm) {
  const std::string mib(1 << 20, ' ');
  struct Case {
    const char* what;
    std::string line;
    bool active;
    double gen, prompt;
  } cases[] = {
      {"a statistics line with a MiB of blanks in it", "n_gen =" + mib + "120, tg = 35.5 t/s", true, 35.5, 0},
      {"the 3-second rate after a MiB of text", std::string(1 << 20, 'n') + "n_gen = 1, tg = 30.0 t/s, tg_3s = 31.5 t/s",
       true, 31.5, 0},
      {"a prompt line with a MiB of blanks before its rate",
       "prompt processing, n_tokens = 5, progress = 1.0, t = 0.5 s /" + mib + "200.25 tokens per second", true, 0, 200.25},
      {"a MiB of digits that never ends as a statistics line", "n_gen = " + std::string(1 << 20, '7'), false, 0, 0},
      {"a MiB of repeated heads", [] {
         std::string s;
         while (s.size() < (1 << 20)) s += "n_gen = 1, tg = ";
         return s;
       }(), false, 0, 0},
      {"a rate with two points reads up to the second", "n_gen = 3, tg = 12.5.1 t/s", true, 12.5, 0},
  };
  for (auto& c : cases) {
    FakeClock clock;
    llmSpeed s;
    s.line(c.line, clock);
    EXPECT_EQ(s.active, c.active) << c.what;
    EXPECT_DOUBLE_EQ(s.gen, c.gen) << c.what;
    EXPECT_DOUBLE_EQ(s.prompt, c.prompt) << c.what;
  }
  {
    FakeClock clock;
    llmSpeed s;
    s.active = true;
    std::string slots;
    while (slots.size() < (1 << 20)) slots += "slot  ";
    s.line(slots + "release: stop processing", clock);
    EXPECT_FALSE(s.active) << "a MiB of slot words, the last one the end of the answer";
    std::string releases;
    while (releases.size() < (1 << 20)) releases += "slot release: ";
    s.active = true;
    s.line(releases, clock);
    EXPECT_TRUE(s.active) << "a MiB of releases that never stop processing";
  }
  // and through the file: a MiB line between two statistics lines
  testutil::TempDir d;
  FakeClock clock;
  llmSpeed s;
  s.path = d.path / "ollama.log";
  append(s.path, "");
  s.poll(clock);
  append(s.path, promptLine);
  append(s.path, "slot x" + mib + "y\n");
  append(s.path, gen(22.0));
  s.poll(clock);
  EXPECT_TRUE(s.active);
  EXPECT_NEAR(s.gen, 22.0, 1e-6);
  // the end of an answer after a MiB of text on its line
  append(s.path, "slot release:" + mib + "stop processing\n");
  s.poll(clock);
  EXPECT_FALSE(s.active);
}

// The desktop module's GTK start sets the process locale: a Russian desktop's decimal comma
// must not cut the speeds to whole numbers.
TEST(LLMSpeed, DecimalsSurviveARussianDesktopLocale) {
  tavro::testing::RussianLocale ru;
  ASSERT_TRUE(ru.ok()) << "ru_RU.UTF-8 is missing: scripts/deps makes it";
  FakeClock clock;
  llmSpeed s;
  s.line(promptLine, clock);
  s.line("n_gen = 120, tg = 35.25 t/s, tg_3s = 38.75 t/s", clock);
  EXPECT_DOUBLE_EQ(s.prompt, 1024.5);
  EXPECT_DOUBLE_EQ(s.gen, 38.75);
  EXPECT_DOUBLE_EQ(s.answerRate, 35.25);
}
