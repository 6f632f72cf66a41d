/*
 * Fills in WELCOME only while it is empty; a value already there stays.
 */
#include "core/app.hpp"
#include "core/entry.hpp"

namespace tavro {

void initWelcome(App& app) {
  if (!app.config()->Get("WELCOME").empty()) return;
  if (Error e = saveSetting(app, "WELCOME", installed(app) ? "done" : "pending")) app.log.printf("welcome: %v", e);
}

}  // namespace tavro
