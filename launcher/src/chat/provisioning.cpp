#include "chat/provisioning.hpp"

#include "tavro/i18n.hpp"

namespace tavro {

Error StandInProvisioning::pullOllamaModels() { return models_.PullOllamaModels(); }

Error StandInProvisioning::bootstrap() { return Error::make(T("настройка Open WebUI в этой сборке ещё недоступна")); }

}  // namespace tavro
