#pragma once
// Shared libraries as the dynamic loader finds them.
#include <string>

namespace tavro::platform {

// Whether the loader finds the library and can load it. A library loaded here stays loaded:
// some start threads as they load (WebKit's JavaScriptCore does), and unloading one under
// its own threads crashes the program.
bool libraryLoads(const std::string& soname);

}  // namespace tavro::platform
