#include "tavro/platform/libraries.hpp"

#include <dlfcn.h>

namespace tavro::platform {

bool libraryLoads(const std::string& soname) {
  void* h = ::dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);  // already in: nothing to load
  if (!h) h = ::dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL);
  return h != nullptr;
}

}  // namespace tavro::platform
