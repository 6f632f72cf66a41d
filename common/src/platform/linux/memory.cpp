#include "tavro/platform/memory.hpp"

#include <malloc.h>

namespace tavro::platform {

void releaseFreeMemory() { ::malloc_trim(0); }

}  // namespace tavro::platform
