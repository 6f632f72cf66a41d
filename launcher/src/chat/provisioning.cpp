#include "chat/provisioning.hpp"

#include "tavro/i18n.hpp"

namespace tavro {

Error StandInProvisioning::pullOllamaModels() {
  return Error::make(T("загрузка моделей Ollama в этой сборке ещё недоступна"));
}

Error StandInProvisioning::bootstrap() { return Error::make(T("настройка Open WebUI в этой сборке ещё недоступна")); }

}  // namespace tavro
