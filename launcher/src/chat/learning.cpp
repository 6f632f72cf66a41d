#include "core/app.hpp"
#include "core/entry.hpp"

namespace tavro {

// Learning loop: filled by the chat-server integration.
void learnLoop(App& app) {
  while (app.pause(std::chrono::seconds(20))) {
  }
}

}  // namespace tavro
