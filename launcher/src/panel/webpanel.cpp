#include "panel/panel.hpp"

namespace tavro {

void servePanel(App& app) {
  while (app.pause(std::chrono::seconds(30))) {
  }
}

}  // namespace tavro
