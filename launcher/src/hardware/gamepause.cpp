#include "hardware/gamepause.hpp"

#include "tavro/files.hpp"
#include "tavro/json.hpp"

namespace tavro {

Error writeGPUPause(const fs::path& file, const gpuPauseState& s) {
  ojson j;
  j["paused"] = s.Paused;
  j["app"] = s.App;
  j["since"] = s.Since;
  j["updated"] = s.Upd;
  // a live state: after a crash its age makes it void, so it is not flushed to disk (a flush cost the
  // watch's thread a wait on the disk, several wake-ups, at each refresh)
  return writeAtomic(file, dumpJSON(j, -1), 0644, Flush::None);
}

gpuPauseState GamePause::snapshot() const {
  std::lock_guard l(mu_);
  return st_;
}

void GamePause::set(bool paused, const std::string& game, int64_t since, int64_t updated) {
  {
    std::lock_guard l(mu_);
    st_ = {paused, game, since, updated};
    // under the lock: two writers never put an older record over a newer one
    writeGPUPause(file_, st_);
    written_ = updated;
  }
  if (changed_) changed_();
}

void GamePause::touch() {
  std::lock_guard l(mu_);
  st_.Upd = std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  // the tools take a pause for over once its file is 30 s old: a write each 10 s keeps it fresh, where
  // one each pass (every 2 s) cost a wake-up each (the replaced record's blocks are freed)
  if (st_.Upd - written_ < kRewriteEvery) return;
  writeGPUPause(file_, st_);
  written_ = st_.Upd;
}

Error GamePause::switchOn(bool on, const SaveSetting& save, Logger& log) {
  auto [key, text] = settingWrite(settings::GpuPause, on);
  if (Error e = save(key, text)) return e;
  log.printf("gpu pause: switched %s", on ? "on" : "off");
  if (!on && snapshot().Paused) set(false, "", 0, 0);
  else if (changed_) changed_();
  return {};
}

}  // namespace tavro
