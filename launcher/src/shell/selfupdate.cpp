#include "core/app.hpp"
#include "core/entry.hpp"

namespace tavro {

// Release check: filled by the self-update.
void updateLoop(App& app) {
  while (app.pause(std::chrono::hours(1))) {
  }
}

// Updater mode is not part of this build: it applies nothing and lets the
// caller end the process.
void runUpdater(const std::vector<std::string>&) {}

}  // namespace tavro
