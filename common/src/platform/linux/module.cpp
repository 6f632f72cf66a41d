/*
 * Reads the GNU build id from 64-bit ELF files as lowercase hex, and loads a shared object only
 * when that id equals the one the caller expects. Checking and loading share one descriptor:
 * openModule opens the file once, reads it through stampOf, then gives the loader that
 * descriptor's /proc path. Failures come back as an Error beside an empty value, with the
 * descriptor closed first.
 */
#include "tavro/platform/module.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tavro/fmt.hpp"

namespace tavro::platform {

namespace {

// A short read counts as a failure, so no caller goes on with a half-filled struct.
bool readAt(int fd, void* out, size_t n, off_t at) { return ::pread(fd, out, n, at) == static_cast<ssize_t>(n); }

// The NT_GNU_BUILD_ID note among a 64-bit ELF file's note segments.
Result<std::string> stampOf(int fd) {
  Elf64_Ehdr eh;
  if (!readAt(fd, &eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_phentsize != sizeof(Elf64_Phdr))
    return {"", Error::make("not a 64-bit ELF file")};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return {"", errorf("fstat: %s", std::strerror(errno))};
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    if (!readAt(fd, &ph, sizeof ph, static_cast<off_t>(eh.e_phoff + i * sizeof ph))) break;
    // a note segment is small; one that claims more than the file is damage
    if (ph.p_type != PT_NOTE || ph.p_filesz > (1u << 16) || ph.p_offset + ph.p_filesz > uint64_t(st.st_size)) continue;
    std::vector<unsigned char> notes(ph.p_filesz);
    if (!readAt(fd, notes.data(), notes.size(), static_cast<off_t>(ph.p_offset))) continue;
    auto align4 = [](size_t n) { return (n + 3) & ~size_t(3); };
    for (size_t at = 0; at + sizeof(Elf64_Nhdr) <= notes.size();) {
      Elf64_Nhdr nh;
      std::memcpy(&nh, notes.data() + at, sizeof nh);
      // Name and descriptor are each padded to 4 bytes. A first note with a 4-byte name and a
      // 20-byte id has name = 12, desc = 16, next = 36.
      size_t name = at + sizeof nh, desc = name + align4(nh.n_namesz), next = desc + align4(nh.n_descsz);
      if (next > notes.size() || desc + nh.n_descsz > notes.size()) break;
      // The length 4 counts the terminating NUL, which memcmp compares too.
      if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && std::memcmp(notes.data() + name, "GNU", 4) == 0 &&
          nh.n_descsz > 0) {
        static const char hex[] = "0123456789abcdef";
        std::string out;
        for (size_t k = 0; k < nh.n_descsz; ++k) {
          unsigned char b = notes[desc + k];
          out += hex[b >> 4];
          out += hex[b & 15];
        }
        return {out, {}};
      }
      at = next;
    }
  }
  return {"", Error::make("no build stamp")};
}

int openFile(const std::filesystem::path& file, Error& err) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) err = errno == ENOENT ? Error::make("not there") : errorf("%s", std::strerror(errno));
  return fd;
}

}  // namespace

Result<std::string> moduleStamp(const std::filesystem::path& file) {
  Error err;
  int fd = openFile(file, err);
  if (fd < 0) return {"", err};
  auto out = stampOf(fd);
  ::close(fd);
  return out;
}

// In glibc a null handle means RTLD_DEFAULT, which would search the whole program, so an empty
// Module answers null itself.
void* Module::symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

Result<Module> openModule(const std::filesystem::path& file, const std::string& stamp) {
  Error err;
  int fd = openFile(file, err);
  if (fd < 0) return {{}, err};
  auto got = stampOf(fd);
  // stampOf succeeds only with at least one byte of id, so an empty expected stamp matches no
  // file.
  if (got.err || got.value != stamp) {
    ::close(fd);
    return {{}, got.err ? got.err : Error::make("made by another build than this program")};
  }
  // loaded through the descriptor checked above: a file put in its place meanwhile is not the one loaded
  std::string viaFd = "/proc/self/fd/" + std::to_string(fd);
  ::dlerror();
  // RTLD_NOW makes an unresolved symbol fail here, not at a later call; RTLD_LOCAL keeps the
  // module's symbols from libraries loaded afterwards.
  void* h = ::dlopen(viaFd.c_str(), RTLD_NOW | RTLD_LOCAL);
  const char* e = h ? nullptr : ::dlerror();
  std::string why = e ? e : "cannot be loaded";
  ::close(fd);
  if (!h) {
    // the loader names the descriptor; the reader wants the file
    if (why.rfind(viaFd + ": ", 0) == 0) why.erase(0, viaFd.size() + 2);
    return {{}, Error::make(why)};
  }
  Module m;
  m.handle_ = h;
  return {m, {}};
}

// The handle is kept open, so a library found here stays loaded.
bool libraryLoads(const std::string& soname) {
  void* h = ::dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);  // already in: nothing to load
  if (!h) h = ::dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL);
  return h != nullptr;
}

}  // namespace tavro::platform
