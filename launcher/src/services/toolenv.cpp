#include "services/toolenv.hpp"

#include <algorithm>
#include <deque>
#include <set>

#include "tavro/files.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/strings.hpp"

namespace tavro {

std::vector<std::string> processEnv() { return platform::environment(); }

// The system's own variables: where programs and libraries are, the user's folders, language and
// time zone, the network's proxies and the certificates they need, the desktop session, Windows'
// own folders and the card the driver is told to use. Another program's setting for a service
// (OLLAMA_ORIGINS, WEBHOOK_URL, PYTHONPATH, REDIS_*) is none of these, whatever its name: a
// variable a new version of a service starts to read reaches it only once it is on this list.
static bool systemVariable(const std::string& rawName) {
  static const std::set<std::string> names{
      "PATH", "HOME", "USER", "LOGNAME", "USERNAME", "SHELL", "LANG", "LANGUAGE", "TZ", "TZDIR", "TMPDIR", "TEMP",
      "TMP", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "FTP_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR",
      "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
      "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE", "XDG_SESSION_DESKTOP", "XDG_CURRENT_DESKTOP", "XDG_DATA_DIRS",
      "XDG_CONFIG_DIRS", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
      // Windows
      "SYSTEMROOT", "SYSTEMDRIVE", "WINDIR", "COMSPEC", "PATHEXT", "USERPROFILE", "HOMEDRIVE", "HOMEPATH", "APPDATA",
      "LOCALAPPDATA", "PROGRAMDATA", "PROGRAMFILES", "PROGRAMFILES(X86)", "PROGRAMW6432", "COMMONPROGRAMFILES",
      "COMMONPROGRAMFILES(X86)", "COMMONPROGRAMW6432", "ALLUSERSPROFILE", "PUBLIC", "COMPUTERNAME", "USERDOMAIN",
      "NUMBER_OF_PROCESSORS", "PROCESSOR_ARCHITECTURE", "PROCESSOR_IDENTIFIER", "PROCESSOR_LEVEL",
      "PROCESSOR_REVISION", "OS",
      // which card the driver offers: it only narrows what a service sees
      "CUDA_VISIBLE_DEVICES", "HIP_VISIBLE_DEVICES", "ROCR_VISIBLE_DEVICES", "GPU_DEVICE_ORDINAL",
      "HSA_OVERRIDE_GFX_VERSION"};
  std::string name = upper(rawName);
  // the studio's own names (TAVRO_ROOT and the like): no service reads them
  return names.count(name) || name.rfind("LC_", 0) == 0 || name.rfind("TAVRO_", 0) == 0;
}

std::vector<std::string> systemEnv(const std::vector<std::string>& inherited) {
  std::vector<std::string> out;
  for (const auto& kv : inherited)
    if (systemVariable(kv.substr(0, kv.find('=')))) out.push_back(kv);
  return out;
}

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
  std::vector<std::string> base = systemEnv(processEnv());
  // Python's clients send loopback through a proxy too unless no_proxy names it, and take the
  // lower-case name first: the services talk to each other on loopback, her proxy is for the rest
  std::vector<std::string> bypass;
  for (const auto& kv : base) {
    size_t eq = kv.find('=');
    if (upper(kv.substr(0, eq)) != "NO_PROXY") continue;
    for (const std::string& host : split(kv.substr(eq + 1), ','))
      if (std::string h = trim(host); !h.empty() && std::find(bypass.begin(), bypass.end(), h) == bypass.end())
        bypass.push_back(h);
  }
  for (const char* host : {"localhost", "127.0.0.1", "::1"})
    if (std::find(bypass.begin(), bypass.end(), host) == bypass.end()) bypass.push_back(host);
  std::string noProxy;
  for (const auto& h : bypass) noProxy += (noProxy.empty() ? "" : ",") + h;
  over["NO_PROXY"] = over["no_proxy"] = noProxy;
  return mergeEnv(base, over);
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
