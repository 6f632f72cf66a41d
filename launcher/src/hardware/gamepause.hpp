#pragma once
// The game pause's state: held here, written to data/gpu_pause.json for the chat tools.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/config.hpp"
#include "core/paths.hpp"
#include "tavro/clock.hpp"
#include "tavro/log.hpp"

namespace tavro {

struct gpuPauseState {
  bool Paused = false;
  std::string App;  // the game's program name
  int64_t Since = 0, Upd = 0;  // Unix seconds, 0 when not paused
};

// Writes one record (temporary file and rename, so a reader sees a whole one).
Error writeGPUPause(const fs::path& file, const gpuPauseState& s);

class GamePause {
 public:
  // changed: asks for a redraw after a change the user sees.
  GamePause(fs::path file, Clock& clock, std::function<void()> changed = nullptr)
      : file_(std::move(file)), clock_(clock), changed_(std::move(changed)) {}

  gpuPauseState snapshot() const;
  const fs::path& file() const { return file_; }
  // Sets the whole state, writes it and asks for a redraw.
  void set(bool paused, const std::string& game, int64_t since, int64_t updated);
  // Refreshes the "updated" time while the state holds; the file takes it every kRewriteEvery seconds.
  void touch();
  static constexpr int64_t kRewriteEvery = 10;
  // GPU_PAUSE switched on or off through save (the one save path); switching
  // off ends a pause at once.
  Error switchOn(bool on, const SaveSetting& save, Logger& log);

 private:
  const fs::path file_;
  Clock& clock_;
  std::function<void()> changed_;
  mutable std::mutex mu_;  // guards st_ and orders the file writes
  gpuPauseState st_;
  int64_t written_ = 0;  // the "updated" time the file holds
};

}  // namespace tavro
