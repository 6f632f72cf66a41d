/*
 * Holds the latest start's preset and count behind one mutex; starts noted between two checks
 * yield a single true.
 */
#include "chat/chatstart.hpp"

#include <mutex>

namespace tavro {

namespace {
std::mutex mu;
ChatStart last;
// Differs from the initial count 0, so the first check passes even before any start.
uint64_t ranFor = ~uint64_t{0};
}  // namespace

void noteChatStart(const std::string& preset) {
  std::lock_guard l(mu);
  ++last.count;
  last.preset = preset;
}

ChatStart lastChatStart() {
  std::lock_guard l(mu);
  return last;
}

bool firstRunOfChatStart() {
  std::lock_guard l(mu);
  if (ranFor == last.count) return false;
  ranFor = last.count;
  return true;
}

}  // namespace tavro
