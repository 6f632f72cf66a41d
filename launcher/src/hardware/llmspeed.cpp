#include "hardware/llmspeed.hpp"

#include <regex>
#include <system_error>

#include "tavro/files.hpp"

namespace tavro {

namespace {

const std::regex& genLine() {
  static const std::regex r(R"(n_gen =\s*\d+, tg =\s*([\d.]+) t/s(?:, tg_3s =\s*([\d.]+) t/s)?)");
  return r;
}
const std::regex& promptLine() {
  static const std::regex r(
      R"(prompt processing, n_tokens =\s*\d+, progress =\s*[\d.]+, t =\s*[\d.]+ s /\s*([\d.]+) tokens per second)");
  return r;
}
const std::regex& endLine() {
  static const std::regex r(R"(slot\s+release:.*stop processing)");
  return r;
}

double number(const std::string& s) {
  try {
    return std::stod(s);
  } catch (...) {
    return 0;
  }
}

constexpr int64_t firstReadLimit = 1 << 20;

}  // namespace

void llmSpeed::line(std::string_view text, Clock& clock) {
  std::match_results<std::string_view::const_iterator> m;
  if (std::regex_search(text.begin(), text.end(), m, genLine())) {
    answerRate = number(m[1].str());
    gen = m[2].matched ? number(m[2].str()) : answerRate;
    active = true;
    at = clock.steady();
  } else if (std::regex_search(text.begin(), text.end(), m, promptLine())) {
    if (!active) answerRate = 0;  // a new request begins
    prompt = number(m[1].str());
    active = true;
    at = clock.steady();
  } else if (active && std::regex_search(text.begin(), text.end(), m, endLine())) {
    active = false;
    if (answerRate > 0) gen = answerRate;
  }
}

void llmSpeed::poll(Clock& clock) {
  std::error_code ec;
  auto size = static_cast<int64_t>(fs::file_size(path, ec));
  if (ec) return;
  InFile f(path);
  if (!f) return;
  if (size < offset) {  // Ollama started again and rewrote its log
    offset = 0;
    pending.clear();
  }
  if (offset == 0 && size > firstReadLimit) offset = size - firstReadLimit;
  if (size > offset) {
    std::string chunk(static_cast<size_t>(size - offset), '\0');
    f.seekg(offset);
    f.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    chunk.resize(static_cast<size_t>(f.gcount()));
    offset += static_cast<int64_t>(chunk.size());
    pending += chunk;
    size_t last = pending.rfind('\n');
    if (last == std::string::npos) return;
    std::string_view all(pending.data(), last);
    for (size_t a = 0; a <= all.size();) {
      size_t b = all.find('\n', a);
      if (b == std::string_view::npos) b = all.size();
      line(all.substr(a, b - a), clock);
      a = b + 1;
    }
    pending.erase(0, last + 1);
  }
  if (!started) {
    // the old tail gives the last speed, not work going on now
    started = true;
    active = false;
    if (answerRate > 0) gen = answerRate;
  }
  if (active && clock.steady() - at > std::chrono::seconds(15)) active = false;
}

}  // namespace tavro
