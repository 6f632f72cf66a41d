/*
 * Settles which port each service gets before a start. checkPorts first refuses to go on while
 * this installation's own services run, then takes one snapshot of the TCP listeners and walks
 * portSpecs in order. A port held by a service of a studio installation stops the start as well; a
 * port unusable for another reason is replaced by a higher free one in the returned endpoints.
 */
#include "services/ports.hpp"

#include <algorithm>
#include <set>

#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/platform/listeners.hpp"

namespace tavro {

const std::vector<portSpec>& portSpecs() {
  static const std::vector<portSpec> specs{
      {"OLLAMA_PORT", "Ollama", "127.0.0.1"},
      {"COMFYUI_PORT", "ComfyUI", "127.0.0.1"},
      {"OPENWEBUI_PORT", "Open WebUI", "127.0.0.1"},
  };
  return specs;
}

std::string processPath(int pid) {
  std::string p = platform::processExe(pid);
  return p.empty() ? format("PID %d", pid) : p;
}

// The service programs: Ollama's and the Python interpreters of the environments.
static bool serviceProgramName(const std::string& name) {
  return name == fs::path(platformNames().ollama).filename().string() || name.rfind("python", 0) == 0;
}

std::vector<std::string> studioProcesses(const Paths& p, int self) {
  std::vector<std::string> out;
  // the kernel names programs by their resolved paths: a root given through a link is resolved too
  std::error_code ec;
  fs::path real = fs::weakly_canonical(p.Runtime, ec);
  // The closing slash keeps a sibling such as "/opt/studio/runtime-old" from matching the prefix.
  std::string runtime = (ec ? p.Runtime : real).string() + "/";
  for (const auto& pr : platform::processes()) {
    if (pr.pid == self || pr.pid == 0) continue;
    if (pr.exe.rfind(runtime, 0) != 0) continue;
    if (!serviceProgramName(fs::path(pr.exe).filename().string())) continue;
    out.push_back(format("%s (PID %d)", pr.exe, pr.pid));
  }
  return out;
}

// Takes what stands before the first "/runtime/" as the root: "/opt/a/runtime/ollama/bin/ollama"
// gives "/opt/a", which counts when the launcher lies there. The "PID 12" fallback of processPath
// has no such part and gives false.
bool isStudioService(const std::string& path) {
  auto at = path.find("/runtime/");
  if (at == std::string::npos) return false;
  return pathExists(fs::path(path.substr(0, at)) / platformNames().launcher);
}

// The map holds no addresses, so a listener on the port rules it out whatever address it uses.
// Loopback is tested for each service, and host only when it differs.
bool portFree(int port, const std::string& host, const std::map<int, int>& listeners) {
  if (listeners.count(port)) return false;
  std::vector<std::string> hosts{"127.0.0.1"};
  if (!host.empty() && host != "127.0.0.1") hosts.push_back(host);
  for (const auto& h : hosts)
    if (!platform::canListen(h, port)) return false;
  return true;
}

Result<Endpoints> checkPorts(const Paths& p, const Config& cfg, int self, Logger& log) {
  auto running = studioProcesses(p, self);
  if (!running.empty()) {
    std::string list;
    for (size_t i = 0; i < running.size(); ++i) list += (i ? "\n" : "") + running[i];
    return {{}, Error::make(format(T("уже запущены сервисы Tavro Studio — новый запуск остановлен:\n%s\n\n"), list) +
                       T("Закройте их (или другую копию Tavro Studio) и нажмите «Запустить» снова."))};
  }
  auto listeners = platform::tcpListeners();
  // Ports given out earlier in this loop have no listener yet, so only this set shows them. With
  // two services set to 8188, the first in portSpecs keeps it and the second moves to 8189.
  std::set<int> taken;
  Endpoints at = Endpoints::of(cfg);
  for (const auto& spec : portSpecs()) {
    std::string value = cfg.Get(spec.setting);
    int port = 0;
    if (!parsePort(value, port)) return {{}, errorf(T("%s: неверный порт %q в settings.env"), spec.setting, value)};
    auto holder = listeners.find(port);
    if (holder != listeners.end()) {
      std::string path = processPath(holder->second);
      if (isStudioService(path))
        return {{}, Error::make(format(T("порт %d (%s) уже занят сервисом Tavro Studio:\n%s (PID %d)\n\n"), port,
                                       spec.name, path, holder->second) +
                                T("Закройте его (или другую копию Tavro Studio) и нажмите «Запустить» снова."))};
    }
    if (!taken.count(port) && portFree(port, spec.host, listeners)) {
      taken.insert(port);
      continue;
    }
    std::string reason = T("зарезервирован системой или недоступен");
    if (holder != listeners.end())
      reason = format(T("занят: %s (PID %d)"), fs::path(processPath(holder->second)).filename().string(), holder->second);
    int chosen = 0;
    // For 8188 this tries 8189 to 8387; near the top it stops at 65535, and chosen stays 0 when
    // nothing is free.
    for (int c = port + 1; c <= port + 199 && c <= 65535; ++c) {
      if (!taken.count(c) && portFree(c, spec.host, listeners)) {
        chosen = c;
        break;
      }
    }
    if (!chosen)
      return {{}, errorf(T("порт %d для %s %s, и рядом нет свободного: укажите другой в «Настройки → Сеть и доступ»"),
                         port, spec.name, reason)};
    taken.insert(chosen);
    // Only the endpoints to be returned change; cfg keeps the configured port.
    Endpoint* e = at.byKey(spec.setting);
    e->port = chosen;
    e->moved = true;
    log.printf("порт %d для %s %s — беру %d", port, spec.name, reason, chosen);
  }
  return {at, {}};
}

}  // namespace tavro
