#include "core/app.hpp"
#include "core/entry.hpp"

namespace tavro {

// Game watch: filled by the graphics-card subsystem.
void gpuWatch(App& app) {
  while (app.pause(std::chrono::seconds(2))) {
  }
}

}  // namespace tavro
