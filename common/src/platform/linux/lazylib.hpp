#pragma once
// Libraries that only some work needs (libcurl for outside hosts, libarchive for
// unpacking runtimes, libcrypto for the digests of large files) are opened on their first use instead of at start: an idle
// launcher then holds neither their pages nor those of the many libraries they
// pull in. The shims beside this file define those libraries' functions under
// their own names and forward each call, so calling code stays as it was.
#include <dlfcn.h>

#include <mutex>
#include <string>

namespace tavro::platform {

class LazyLib {
 public:
  explicit LazyLib(const char* soname) : soname_(soname) {}

  // The address of a function of the library, or nullptr when the library or
  // the function is missing (why() then tells).
  template <class Fn>
  Fn* fn(const char* name) {
    open();
    if (!handle_) return nullptr;
    void* p = ::dlsym(handle_, name);
    if (!p) {
      std::lock_guard l(mu_);
      why_ = std::string(soname_) + ": no " + name;
    }
    return reinterpret_cast<Fn*>(p);
  }

  std::string why() {
    std::lock_guard l(mu_);
    return why_;
  }

 private:
  void open() {
    std::call_once(once_, [this] {
      handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
      if (!handle_) {
        const char* e = ::dlerror();
        std::lock_guard l(mu_);
        why_ = e ? e : soname_;
      }
    });
  }

  const char* soname_;
  std::once_flag once_;
  void* handle_ = nullptr;
  std::mutex mu_;
  std::string why_;
};

LazyLib& curlLibrary();
LazyLib& archiveLibrary();
LazyLib& cryptoLibrary();

}  // namespace tavro::platform

// Inside a shim: `real` becomes the library's function of that name, looked up once.
#define TAVRO_LAZY_REAL(lib, name) static auto* real = ::tavro::platform::lib().fn<decltype(name)>(#name)
