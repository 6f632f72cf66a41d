#pragma once
// Everything the program asks of the dynamic loader.
//
// Code shipped beside the program as a loadable module, opened only when it is needed
// (the desktop shell, whose libraries a headless start should never map). A module is
// bound to the build that made it through its build stamp: the linker's build id, read
// from the file before any of its code runs.
#include <filesystem>
#include <string>

#include "tavro/error.hpp"

namespace tavro::platform {

// The file's build id as lower-case hex; an error when it is no ELF file or has none.
Result<std::string> moduleStamp(const std::filesystem::path& file);

class Module {
 public:
  Module() = default;
  // The address of a name the module exports, nullptr when it has none.
  void* symbol(const char* name) const;
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  friend Result<Module> openModule(const std::filesystem::path&, const std::string&);
  void* handle_ = nullptr;  // never closed: its libraries may have started threads
};

// Opens the module when its stamp is stamp, resolving every name now and keeping its
// names to itself. The stamp is checked on the very file that is then loaded.
Result<Module> openModule(const std::filesystem::path& file, const std::string& stamp);

// Whether the loader finds a system library by its soname and can load it. A library loaded
// here stays loaded: some start threads as they load (WebKit's JavaScriptCore does), and
// unloading one under its own threads crashes the program.
bool libraryLoads(const std::string& soname);

}  // namespace tavro::platform
