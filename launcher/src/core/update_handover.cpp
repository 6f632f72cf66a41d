#include "core/update_handover.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/install_names.hpp"
#include "tavro/json.hpp"

namespace tavro {

fs::path updateMarkerPath(const Paths& p) { return p.Root / install_names::updatesDir / "applying.json"; }

Error writeUpdateMarker(const Paths& p, const UpdateMarker& m) {
  json j{{"archive", m.archive}, {"sha256", m.sha256}, {"tries", m.tries}};
  std::error_code ec;
  fs::create_directories(updateMarkerPath(p).parent_path(), ec);
  return writeAtomic(updateMarkerPath(p), j.dump() + "\n");
}

std::optional<UpdateMarker> readUpdateMarker(const Paths& p) {
  auto text = readFile(updateMarkerPath(p));
  if (text.err) return std::nullopt;
  json j = json::parse(text.value, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  UpdateMarker m{jstr(j, "archive"), jstr(j, "sha256"), static_cast<int>(jint(j, "tries"))};
  if (m.archive.empty()) return std::nullopt;
  return m;
}

Error copyFile(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return osError("open", from, errno);
  struct stat st {};
  ::fstat(in, &st);
  unsigned mode = 0644 | (static_cast<unsigned>(st.st_mode) & 0111);
  // a link at the destination is replaced, never written through
  if (::unlink(to.c_str()) != 0 && errno != ENOENT) {
    int e = errno;
    ::close(in);
    return osError("unlink", to, e);
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return osError("open", to, e);
  }
  ::fchmod(out, mode);  // the umask does not take the executable bits away
  Error err;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = osError("read", from, errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      ssize_t w = ::write(out, buf + at, static_cast<size_t>(n - at));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = osError("write", to, errno);
        break;
      }
      at += w;
    }
    if (err) break;
  }
  ::close(in);
  if (::close(out) != 0 && !err) err = osError("close", to, errno);
  return err;
}

Result<int> startUpdater(const Paths& p, const std::string& program, const fs::path& archive, int waitPid,
                         const DetachedStart& start) {
  fs::path copy = p.Root / install_names::updater;
  std::error_code ec;
  fs::create_directories(copy.parent_path(), ec);
  if (Error e = copyFile(program, copy)) return {0, errorf(T("не удалось подготовить установщик: %w"), e)};
  auto pid = start({copy.string(), "--apply-update", archive.string(), "--root", p.Root.string(), "--wait",
                    std::to_string(waitPid)},
                   p.Root.string());
  if (pid.err) return {0, errorf(T("не удалось запустить установщик: %w"), pid.err)};
  return pid;
}

}  // namespace tavro
