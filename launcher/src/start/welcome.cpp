/*
 * Fills an empty Welcome setting at start; a value already saved is kept.
 */
#include "start/start.hpp"

namespace tavro {

void initWelcome(App& app, bool installed) {
  if (!app.config()->get(settings::Welcome).empty()) return;
  if (Error e = saveSetting(app, settings::Welcome, installed ? "done" : "pending")) app.log.printf("welcome: %v", e);
}

}  // namespace tavro
