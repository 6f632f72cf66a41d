/*
 * Answers load, check, save and reset of the system prompt with one shared translated error, which
 * load returns beside an empty text.
 */
#include "chat/provisioning.hpp"

#include "tavro/i18n.hpp"

namespace tavro {

static Error promptsMissing() { return Error::make(T("системный промпт в этой сборке ещё недоступен")); }
Result<std::string> StandInSystemPrompts::load() { return {{}, promptsMissing()}; }
Error StandInSystemPrompts::check(const std::string&) { return promptsMissing(); }
Error StandInSystemPrompts::save(const std::string&) { return promptsMissing(); }
Error StandInSystemPrompts::reset() { return promptsMissing(); }

}  // namespace tavro
