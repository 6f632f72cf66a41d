#pragma once
// What the chat server was given at its last start in this process, told by the start's builder of
// its command: the preset new chats get, and a count of the starts, so that what is due once per
// start of the chat server (its sign-up after its first account) knows a new one.
#include <cstdint>
#include <string>

namespace tavro {

struct ChatStart {
  uint64_t count = 0;  // 0: it has not been started
  std::string preset;  // "tavro-local" ...
};

void noteChatStart(const std::string& preset);
ChatStart lastChatStart();
// True once after each start of the chat server (and once in a process that starts none): for what
// provisioning does once per start.
bool firstRunOfChatStart();

}  // namespace tavro
