#include "hardware/llmspeed.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/testutil.hpp"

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
