#include "services/toolenv.hpp"

#include <deque>

#include "tavro/files.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/strings.hpp"

namespace tavro {

std::vector<std::string> processEnv() { return platform::environment(); }

std::vector<std::string> toolEnv(const Paths& p, const Config& cfg) {
  std::map<std::string, std::string> over{
      {"UV_LINK_MODE", "copy"},
      {"UV_PYTHON_PREFERENCE", "only-system"},
      {"UV_NO_PROGRESS", "1"},
      {"HF_HUB_DISABLE_SYMLINKS", "1"},
      {"PYTHONIOENCODING", "utf-8"},
      {"PYTHONUNBUFFERED", "1"},
      {"UV_CACHE_DIR", p.UvCache.string()},
      {"HF_HOME", p.HFCache.string()},
      {"TEMP", p.Tmp.string()},
      {"TMP", p.Tmp.string()},
      {"TMPDIR", p.Tmp.string()},  // what uv and Python read on Linux
  };
  if (std::string tok = cfg.get(settings::HfToken); !tok.empty()) over["HF_TOKEN"] = tok;
  return mergeEnv(processEnv(), over);
}

std::vector<std::string> mergeEnv(const std::vector<std::string>& base, const std::map<std::string, std::string>& over) {
  std::vector<std::string> out;
  for (const auto& kv : base) {
    std::string name = kv.substr(0, kv.find('='));
    if (over.count(name) || over.count(upper(name))) continue;
    out.push_back(kv);
  }
  for (const auto& [k, v] : over) out.push_back(k + "=" + v);
  return out;
}

std::string lastLines(const std::string& text, int n) {
  std::string t = trim(text);
  if (t.empty() || n <= 0) return "";
  std::vector<std::string> parts = split(t, '\n');
  size_t from = parts.size() > static_cast<size_t>(n) ? parts.size() - static_cast<size_t>(n) : 0;
  std::string out;
  for (size_t k = from; k < parts.size(); ++k) {
    if (k > from) out += '\n';
    out += parts[k];
  }
  return out;
}

std::string readLastLines(const fs::path& file, int n) {
  InFile f(file);
  if (!f || n <= 0) return "";
  constexpr size_t maxLine = 1 << 20;
  std::deque<std::string> window;
  std::string line;
  auto push = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    window.push_back(std::move(line));
    line.clear();
    if (window.size() > static_cast<size_t>(n)) window.pop_front();
  };
  std::string buf(65536, '\0');
  bool tooLong = false;
  while (!tooLong && f) {
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    size_t got = static_cast<size_t>(f.gcount());
    size_t i = 0;
    while (i < got) {
      size_t nl = buf.find('\n', i);
      size_t end = nl == std::string::npos || nl >= got ? got : nl;
      line.append(buf, i, end - i);
      if (line.size() > maxLine) {
        tooLong = true;  // a longer line ends the reading with what came before
        break;
      }
      if (end == got) break;
      push();
      i = end + 1;
    }
  }
  if (!tooLong && !line.empty()) push();
  std::string out;
  for (size_t k = 0; k < window.size(); ++k) {
    if (k) out += '\n';
    out += window[k];
  }
  return out;
}

}  // namespace tavro
