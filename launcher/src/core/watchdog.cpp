#include "core/app.hpp"
#include "core/entry.hpp"

namespace tavro {

// The watchdog and live sampler arrive with the graphics-card work; until then
// they wait on their own threads like the loops they will become.
void monitor(App& app) {
  while (app.pause(std::chrono::seconds(5))) {
  }
}
void liveLoop(App& app) {
  while (app.pause(std::chrono::seconds(2))) {
  }
}

}  // namespace tavro
