#include "shell/shell.hpp"

namespace tavro {

void updateLoop(App& app) {
  while (app.pause(std::chrono::hours(1))) {
  }
}

// The caller ends the process.
void runUpdater(const std::vector<std::string>&) {}

}  // namespace tavro
