#pragma once
// The chat's memory and learning: the chat server's memory variables and the
// learning loop.
#include <map>
#include <string>

#include "core/app.hpp"

namespace tavro {

// The chat server's memory variables.
std::map<std::string, std::string> learnEnv(const Paths& p, const Config& cfg);
// The learning loop (not built yet: it waits for the rest of the process).
void learnLoop(App& app);

}  // namespace tavro
