#include "start/start.hpp"

namespace tavro {

void removeUpdateLeftovers(App& app) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(app.p.Data / "updates", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code rm;
    fs::remove(it->path(), rm);  // a folder that still holds files stays
  }
  std::error_code rm;
  fs::remove(app.p.Root / (std::string(platformNames().launcher) + ".old"), rm);
}

// The migration table arrives with the model management; until then there is nothing to run.
Error migrate(App&) { return {}; }

}  // namespace tavro
