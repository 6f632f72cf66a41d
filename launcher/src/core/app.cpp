#include "core/app.hpp"

#include "shell/gui.hpp"
#include "tavro/files.hpp"
#include "tavro/i18n.hpp"

#ifndef TAVRO_VERSION
#define TAVRO_VERSION "dev"
#endif

namespace tavro {

App::App(Paths paths) : p(std::move(paths)) {}
App::~App() = default;

Snapshot App::snapshot() {
  std::lock_guard l(mu);
  return {phase, step, errMsg};
}

Phase App::currentPhase() {
  std::lock_guard l(mu);
  return phase;
}

void App::setPhase(Phase ph, const std::string& st) {
  {
    std::lock_guard l(mu);
    phase = ph;
    step = st;
    if (ph != phaseError) errMsg.clear();
  }
  post();
}

void App::setStep(const std::string& s) {
  {
    std::lock_guard l(mu);
    step = s;
  }
  log.printf("step: %s", s);
  post();
}

void App::fail(const std::string& msg) {
  log.printf("ERROR: %v", msg);
  {
    std::lock_guard l(mu);
    phase = phaseError;
    errMsg = msg;
  }
  post();
  if (dialogs) dialogs->showError("Tavro Studio", msg + T("\n\nПодробности: data\\logs"));
}

void App::post(std::function<void()> fn) {
  if (gui) gui->post(std::move(fn));
}

fs::path App::modelsDir() const { return resolveModelsDir(p, config()->Get("MODELS_DIR")); }

std::vector<fs::path> App::extraModelDirs() const {
  auto c = config();
  return resolveExtraModelDirs(p, c->Get("MODELS_DIR"), c->Get("EXTRA_MODELS_DIRS"));
}

std::string App::version() const { return programVersion(p.Root); }

bool App::pause(std::chrono::milliseconds d) {
  if (clock != &systemClock()) {
    clock->sleep(d);
    return !quitting.load();
  }
  std::unique_lock l(quitMu_);
  return !quitCv_.wait_for(l, d, [&] { return quitting.load(); });
}

void App::wakeAll() {
  quitting.store(true);
  std::lock_guard l(quitMu_);
  quitCv_.notify_all();
}

std::string programVersion(const fs::path& root) {
  std::string v = TAVRO_VERSION;
  if (v != "dev") return v;
  auto r = readFile(root / "VERSION");
  if (r.err) return "0.0.0";
  std::string s = r.value;
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "0.0.0";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool versionLess(const std::string& a, const std::string& b) {
  auto parts = [](const std::string& s) {
    std::vector<long> out;
    size_t i = 0;
    while (i <= s.size()) {
      size_t j = s.find('.', i);
      if (j == std::string::npos) j = s.size();
      out.push_back(std::strtol(s.substr(i, j - i).c_str(), nullptr, 10));
      i = j + 1;
    }
    return out;
  };
  auto pa = parts(a), pb = parts(b);
  size_t n = std::max(pa.size(), pb.size());
  pa.resize(n, 0);
  pb.resize(n, 0);
  return pa < pb;
}

}  // namespace tavro
