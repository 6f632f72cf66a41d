#include "core/app.hpp"
#include "core/entry.hpp"

namespace tavro {

// Panel server: filled by the web panel.
void servePanel(App& app) {
  while (app.pause(std::chrono::seconds(30))) {
  }
}

}  // namespace tavro
