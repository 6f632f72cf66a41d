/*
 * Decides which TCP port each service gets, and stops the start when the studio's own services are
 * already running. checkPorts drives it: it scans the processes, takes one snapshot of the
 * listeners, then goes through the specs in order, keeping a configured port that is free and
 * moving to a higher one otherwise. A move is stored in the App twice, in the map of moved ports
 * and in a new Config, so the settings in force name the port chosen.
 */
#include "core/ports.hpp"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "core/app.hpp"
#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/platform/listeners.hpp"

namespace tavro {

// The order counts: checkPorts serves the specs from first to last, so when two settings name the
// same port the earlier service keeps it and the later one moves.
const std::vector<portSpec>& portSpecs() {
  static const std::vector<portSpec> specs{
      {"OLLAMA_PORT", "Ollama", "127.0.0.1"},
      {"COMFYUI_PORT", "ComfyUI", "127.0.0.1"},
      {"OPENWEBUI_PORT", "Open WebUI", "127.0.0.1"},
  };
  return specs;
}

// An empty path becomes text such as "PID 1234", which holds no "/runtime/", so isStudioService
// answers false for it.
std::string processPath(int pid) {
  std::string p = platform::processExe(pid);
  return p.empty() ? format("PID %d", pid) : p;
}

// The service programs: Ollama's and the Python interpreters of the environments.
static bool serviceProgramName(const std::string& name) {
  return name == fs::path(platformNames().ollama).filename().string() || name.rfind("python", 0) == 0;
}

std::vector<std::string> studioProcesses(App& app) {
  std::vector<std::string> out;
  // The closing slash keeps a sibling folder such as "runtime-old" from matching the prefix.
  std::string runtime = app.p.Runtime.string() + "/";
  int self = static_cast<int>(::getpid());
  for (const auto& pr : platform::processes()) {
    if (pr.pid == self || pr.pid == 0) continue;
    if (pr.exe.rfind(runtime, 0) != 0) continue;
    if (!serviceProgramName(fs::path(pr.exe).filename().string())) continue;
    out.push_back(format("%s (PID %d)", pr.exe, pr.pid));
  }
  return out;
}

bool isStudioService(const std::string& path) {
  // The text before "/runtime/" is taken as an installation's root: "/opt/tavro/runtime/ollama/x"
  // gives "/opt/tavro", which counts only if the launcher's program lies there. This also
  // recognises another copy's services, which studioProcesses leaves out.
  auto at = path.find("/runtime/");
  if (at == std::string::npos) return false;
  return pathExists(fs::path(path.substr(0, at)) / platformNames().launcher);
}

bool portFree(int port, const std::string& host, const std::map<int, int>& listeners) {
  if (listeners.count(port)) return false;
  // Loopback is probed whatever the host is; a different host is probed as well, and both must
  // succeed.
  std::vector<std::string> hosts{"127.0.0.1"};
  if (!host.empty() && host != "127.0.0.1") hosts.push_back(host);
  for (const auto& h : hosts)
    if (!platform::canListen(h, port)) return false;
  return true;
}

// A decimal integer with an optional sign; leading zeros are allowed.
static bool parsePort(const std::string& v, int& port) {
  size_t i = !v.empty() && (v[0] == '+' || v[0] == '-') ? 1 : 0;
  if (i == v.size()) return false;
  long n = 0;
  for (size_t k = i; k < v.size(); ++k) {
    if (!std::isdigit(static_cast<unsigned char>(v[k]))) return false;
    n = std::min(n * 10 + (v[k] - '0'), 1000000L);  // anything past the range stays past it
  }
  // "-0" fails on its sign and "0" on the range; port keeps its old value on every failure.
  if (v[0] == '-' || n < 1 || n > 65535) return false;
  port = static_cast<int>(n);
  return true;
}

Error checkPorts(App& app) {
  auto running = studioProcesses(app);
  if (!running.empty()) {
    std::string list;
    for (size_t i = 0; i < running.size(); ++i) list += (i ? "\n" : "") + running[i];
    return Error::make(format(T("уже запущены сервисы Tavro Studio — новый запуск остановлен:\n%s\n\n"), list) +
                       T("Закройте их (или другую копию Tavro Studio) и нажмите «Запустить» снова."));
  }
  auto listeners = platform::tcpListeners();
  std::set<int> taken;
  std::map<std::string, std::string> moved;
  // The empty map drops the moves of an earlier start before this one looks at any port.
  app.setPorts(moved);
  for (const auto& spec : portSpecs()) {
    std::string value = app.config()->Get(spec.setting);
    int port = 0;
    if (!parsePort(value, port)) return errorf(T("%s: неверный порт %q в settings.env"), spec.setting, value);
    auto holder = listeners.find(port);
    if (holder != listeners.end()) {
      std::string path = processPath(holder->second);
      if (isStudioService(path))
        return Error::make(format(T("порт %d (%s) уже занят сервисом Tavro Studio:\n%s (PID %d)\n\n"), port, spec.name,
                                  path, holder->second) +
                           T("Закройте его (или другую копию Tavro Studio) и нажмите «Запустить» снова."));
    }
    // The snapshot cannot show ports handed out in this loop, as their services do not listen yet;
    // taken covers those.
    if (!taken.count(port) && portFree(port, spec.host, listeners)) {
      taken.insert(port);
      continue;
    }
    std::string reason = T("зарезервирован Windows или недоступен");
    if (holder != listeners.end())
      reason = format(T("занят: %s (PID %d)"), fs::path(processPath(holder->second)).filename().string(), holder->second);
    int chosen = 0;
    // At most 199 candidates: 8080 tries 8081 to 8279, while 65500 stops at 65535.
    for (int c = port + 1; c <= port + 199 && c <= 65535; ++c) {
      if (!taken.count(c) && portFree(c, spec.host, listeners)) {
        chosen = c;
        break;
      }
    }
    if (!chosen)
      return errorf(T("порт %d для %s %s, и рядом нет свободного: укажите другой в «Настройки → Сеть и доступ»"), port,
                    spec.name, reason);
    taken.insert(chosen);
    moved[spec.setting] = std::to_string(chosen);
    // Stored after each move, so an error on a later service leaves the earlier moves in place.
    app.setPorts(moved);
    // a changed copy, so readers of the settings in force are not disturbed
    auto next = std::make_shared<Config>(*app.config());
    next->values[spec.setting] = std::to_string(chosen);
    app.setConfig(std::move(next));
    app.log.printf("порт %d для %s %s — беру %d", port, spec.name, reason, chosen);
  }
  return {};
}

}  // namespace tavro
