#include "hardware/llmspeed.hpp"

#include <charconv>
#include <system_error>

#include "tavro/files.hpp"
#include "tavro/strings.hpp"

namespace tavro {

namespace {

// Ollama's statistics lines are matched by hand: a log line can be any length, and a
// backtracking matcher recurses once per character of it.
struct Scan {
  std::string_view s;
  size_t at;
  bool lit(std::string_view w) {
    if (s.substr(at, w.size()) != w) return false;
    at += w.size();
    return true;
  }
  size_t blanks() {
    size_t from = at;
    while (at < s.size() && kBlanks.find(s[at]) != std::string_view::npos) ++at;
    return at - from;
  }
  bool run(std::string_view chars, std::string_view* out = nullptr) {
    size_t from = at;
    while (at < s.size() && chars.find(s[at]) != std::string_view::npos) ++at;
    if (out) *out = s.substr(from, at - from);
    return at > from;
  }
  bool digits() { return run("0123456789"); }
  bool decimal(std::string_view* out = nullptr) { return run("0123456789.", out); }
};

// The number a run of digits and points begins with ("12.5.1" reads 12.5), in the C locale.
double number(std::string_view s) {
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  return r.ec == std::errc() ? v : 0;
}

// Tries each place where head occurs; match reads on from just after it.
template <class Match>
bool findAt(std::string_view text, std::string_view head, Match match) {
  for (size_t p = text.find(head); p != std::string_view::npos; p = text.find(head, p + 1)) {
    Scan sc{text, p + head.size()};
    if (match(sc)) return true;
  }
  return false;
}

// "n_gen = N, tg = R t/s", then optionally ", tg_3s = R t/s"
bool genLine(std::string_view text, std::string_view& whole, std::string_view& last3) {
  return findAt(text, "n_gen =", [&](Scan& sc) {
    sc.blanks();
    if (!sc.digits() || !sc.lit(", tg =")) return false;
    sc.blanks();
    if (!sc.decimal(&whole) || !sc.lit(" t/s")) return false;
    last3 = {};
    Scan more = sc;
    std::string_view r;
    if (more.lit(", tg_3s =") && (more.blanks(), more.decimal(&r)) && more.lit(" t/s")) last3 = r;
    return true;
  });
}

// "prompt processing, n_tokens = N, progress = P, t = T s / R tokens per second"
bool promptLine(std::string_view text, std::string_view& rate) {
  return findAt(text, "prompt processing, n_tokens =", [&](Scan& sc) {
    sc.blanks();
    if (!sc.digits() || !sc.lit(", progress =")) return false;
    sc.blanks();
    if (!sc.decimal() || !sc.lit(", t =")) return false;
    sc.blanks();
    if (!sc.decimal() || !sc.lit(" s /")) return false;
    sc.blanks();
    return sc.decimal(&rate) && sc.lit(" tokens per second");
  });
}

// "slot", blanks, "release:", then "stop processing" anywhere after
bool endLine(std::string_view text) {
  size_t lastStop = text.rfind("stop processing");
  if (lastStop == std::string_view::npos) return false;
  return findAt(text, "slot", [&](Scan& sc) { return sc.blanks() > 0 && sc.lit("release:") && sc.at <= lastStop; });
}

constexpr int64_t firstReadLimit = 1 << 20;

}  // namespace

void llmSpeed::line(std::string_view text, Clock& clock) {
  std::string_view whole, last3, rate;
  if (genLine(text, whole, last3)) {
    answerRate = number(whole);
    gen = last3.empty() ? answerRate : number(last3);
    active = true;
    at = clock.steady();
  } else if (promptLine(text, rate)) {
    if (!active) answerRate = 0;  // a new request begins
    prompt = number(rate);
    active = true;
    at = clock.steady();
  } else if (active && endLine(text)) {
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
    if (last == std::string::npos) {
      if (static_cast<int64_t>(pending.size()) > firstReadLimit) pending.clear();  // no statistics line is that long
      return;
    }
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
