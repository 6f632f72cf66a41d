#pragma once
// The local model's speed, read from the statistics Ollama writes to its log:
// followed from where the last poll stopped.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/paths.hpp"
#include "tavro/clock.hpp"

namespace tavro {

struct llmSpeed {
  fs::path path;  // data/logs/ollama.log
  int64_t offset = 0;
  std::string pending;  // after the last complete line
  double gen = 0, prompt = 0;  // tokens per second shown
  bool active = false;
  std::chrono::steady_clock::time_point at{};
  double answerRate = 0;  // over the whole current or last answer
  bool started = false;

  // Reads the new complete lines; a file that cannot be read leaves everything as it was.
  void poll(Clock& clock);
  void line(std::string_view text, Clock& clock);
};

}  // namespace tavro
