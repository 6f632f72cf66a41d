/*
 * Prepares the installation in two halves. setup() makes the folders, checks the card and the disk
 * space, then runs the uv, ComfyUI and Ollama steps; setupRest() runs Open WebUI and the models.
 * Each half loads the state anew and hands setupSteps a table that stops at its first error. The
 * card setup() stores in card_ gives context() its vendor, so setup() belongs first. mu_ guards
 * only held_, the error text that blockDownloads sets and heldError copies out.
 */
#include "start/install_sequence.hpp"

#include <algorithm>
#include <exception>

#include "core/catalog.hpp"
#include "hardware/hardware.hpp"
#include "hardware/tune.hpp"
#include "tavro/install_rights.hpp"
#include "services/install_check.hpp"
#include "services/service.hpp"
#include "services/toolrun.hpp"
#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"

namespace tavro {

Error setupSteps(App& app, InstallState& st, const std::vector<setupStep>& steps) {
  for (const setupStep& s : steps) {
    app.setStep(s.name);
    Error e;
    try {
      e = s.op(st);
    } catch (const std::exception& ex) {
      // a fault inside a step ends that step, not the launcher
      e = Error::make(ex.what());
    }
    // A failed step returns before saveChanges, so its changes to st are not saved here, while
    // those of the steps before it already are.
    if (e) return errorf("%s: %w", s.name, e);
    if (Error e = st.saveChanges(app.p)) return e;
  }
  return {};
}

InstallContext StudioInstallation::context() {
  App& app = app_;
  InstallContext c{app.p, app.config(), downloads_};
  c.dl = dl;
  // Must follow the copy of dl, which would otherwise bring its own clock.
  c.dl.clock = app.clock;
  c.http = http;
  c.vendor = card_.snapshot().vendor;
  c.step = [&app](const std::string& s) { app.setStep(s); };
  c.log = &app.log;
  // The callbacks hold this and the App by reference, so the context must not outlive either.
  c.replacing = [this](const std::vector<std::string>& names) { stopFor(names); };
  return c;
}

void StudioInstallation::stopFor(const std::vector<std::string>& names) {
  for (auto& s : started_.launched(app_)) {
    if (std::find(names.begin(), names.end(), s->Name) == names.end() || !s->Running()) continue;
    app_.log.printf("stopping %s: its files are being replaced", s->Name);
    s->Stop();
  }
}

Error StudioInstallation::setup() {
  App& app = app_;
  const Paths& p = app.p;
  InstallTop own = installTop();
  for (const fs::path& d : {p.Logs, p.Tmp, p.Uv.parent_path(), p.OllamaModels, p.WebuiData}) {
    std::error_code ec;
    // a top folder this run makes is the installation's even where the root shows none yet
    fs::path rel = d.lexically_relative(p.Root);
    // Asked before create_directories, after which the folder would always exist. For Root/a/b
    // with no Root/a yet, "a" is noted; a folder outside the root begins with ".." and is left
    // out.
    if (!rel.empty() && *rel.begin() != ".." && !pathExists(p.Root / *rel.begin())) own.made.push_back(rel.begin()->string());
    fs::create_directories(d, ec);
    if (!ec) fs::permissions(d, fs::perms(0755), ec);
    if (ec) return Error::make("mkdir " + d.string() + ": " + ec.message());
  }
  // an entry the walk cannot change (a folder of another user's) costs its rights, never the start
  auto passedOver = [&](const Error& e) { app.log.printf("rights: passed over: %v", e); };
  if (Error e = grantInstallDir(p.Root, own, passedOver))
    return errorf(T("не удалось выдать права на папку %s: %w"), p.Root.string(), e);
  InstallState st = loadInstallState(p);

  app.setStep(T("проверка видеокарты"));
  auto gpu = detectGPU(*app.gpuSys);
  if (gpu.err) {
    // A failed detection keeps a card known from before; only without one is an empty card stored,
    // with the reason in missing.
    if (!card_.known()) {
      CardInfo none;
      none.missing = gpu.err.message();
      card_.set(none);
    }
    return gpu.err;
  }
  const GPU& g = gpu.value;
  app.log.printf("GPU: %s (%s), %d MB, driver %s", g.Name, g.Vendor, g.MemoryMB, g.DriverVersion);
  if (!g.ToolError.empty()) app.log.printf("GPU: as the system lists it (%s)", g.ToolError);
  if (g.NvidiaCards > 1)
    app.log.printf("GPU: %d NVIDIA cards: the tuning and ComfyUI use the one with the most memory, %s (index %d in PCI "
                   "bus order, CUDA_VISIBLE_DEVICES=%d unless COMFYUI_ARGS names --cuda-device)",
                   g.NvidiaCards, g.Name, g.CudaIndex, g.CudaIndex);
  if (g.MemoryMB == 0)
    app.log.printf("GPU: video memory unknown: the automatic profile is the default one; the card's own is chosen in "
                   "Settings → Generation → GPU profile");
  // Stored before check(), so a card that is refused is still known to the rest of the launcher.
  card_.set(g);
  if (Error e = g.check()) return e;
  // the verdict, the tuning and the automatic model are only told; nothing is saved
  auto cfg = app.config();
  int64_t ram = totalRAMMB(*app.gpuSys);
  if (Verdict v = hardwareVerdict(g.MemoryMB, ram); !v.ok) app.log.printf("hardware: %s", v.text);
  Catalog cat = loadCatalog(p, app.log);
  app.log.printf("tuning: %s", tuning(*cfg, card_.snapshot(), ram, cat).Description);
  AutoChoice choice = autoLLM(g.MemoryMB, ram, cat, true);
  if (choice.entry && isAutoLLM(cfg->get(settings::LocalModel))) app.log.printf("local LLM (auto): %s", choice.reason);

  double free = disk->freeGB(p.Root);
  // A negative figure does not stop the setup; 9 GB does, and exactly 10 passes.
  if (free >= 0 && free < 10)
    return errorf(T("на диске осталось %.0f ГБ, нужно минимум 10 (с моделями — около 45)"), free);
  // An empty error lifts the hold on downloads, reached only once the card and disk checks have
  // passed; an earlier return leaves held_ as it was.
  blockDownloads({});

  InstallContext c = context();
  // The steps share c by reference, which holds because setupSteps runs them all before it
  // returns.
  return setupSteps(app, st,
                    {{T("uv и Python"), [&c](InstallState& s) { return setupUv(c, s); }},
                     {"ComfyUI", [&c](InstallState& s) { return setupComfy(c, s); }},
                     {"Ollama", [&c](InstallState& s) { return setupOllama(c, s); }}});
}

Error StudioInstallation::setupRest() {
  App& app = app_;
  InstallState st = loadInstallState(app.p);
  InstallContext c = context();
  // Without a modelStep_ the last step returns an empty Error and so counts as done.
  return setupSteps(app, st,
                    {{"Open WebUI", [&c](InstallState& s) { return setupWebui(c, s); }},
                     {T("модели ComfyUI"), [this](InstallState& s) { return modelStep_ ? modelStep_(s) : Error{}; }}});
}

// Qualified because the member's name hides the free function.
bool StudioInstallation::installed() { return tavro::installed(app_.p, *app_.config()); }

void StudioInstallation::blockDownloads(const Error& err) {
  std::lock_guard l(mu_);
  held_ = err ? err.message() : "";
}

std::string StudioInstallation::heldError() const {
  std::lock_guard l(mu_);
  return held_;
}

}  // namespace tavro
