#include "core/update_handover.hpp"

#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/install_names.hpp"
#include "tavro/json.hpp"
#include "tavro/strings.hpp"

namespace tavro {

static auto fieldsOf(JsonOf<UpdateMarker>) {
  using M = UpdateMarker;
  return std::tuple{jfield("archive", &M::archive, jtakeBytes), jfield("sha256", &M::sha256), jfield("tries", &M::tries),
                    jfield("version", &M::version)};
}

fs::path updateMarkerPath(const Paths& p) { return p.Root / install_names::updatesDir / "applying.json"; }
fs::path updaterLockPath(const Paths& p) { return p.Root / install_names::updatesDir / "updater.lock"; }

std::string updateMarkerText(const UpdateMarker& m) {
  // the archive lies in the installation folder, whose path may be any bytes: kept exactly
  return dumpJSON(json{{"archive", jsonBytes(m.archive)}, {"sha256", m.sha256}, {"tries", m.tries}, {"version", m.version}},
                  -1) +
         "\n";
}

Error writeUpdateMarker(const Paths& p, const UpdateMarker& m) {
  std::error_code ec;
  fs::create_directories(updateMarkerPath(p).parent_path(), ec);
  return writeAtomic(updateMarkerPath(p), updateMarkerText(m));
}

std::optional<UpdateMarker> readUpdateMarker(const Paths& p) {
  auto text = readFile(updateMarkerPath(p));
  if (text.err) return std::nullopt;
  json j = json::parse(text.value, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  UpdateMarker m = jrecord<UpdateMarker>(j, Keys::anyCase);  // its keys read in any case, as they always were
  if (m.archive.empty()) return std::nullopt;
  return m;
}

static auto fieldsOf(JsonOf<UpdateFailure>) {
  return std::tuple{jfield("version", &UpdateFailure::version), jfield("error", &UpdateFailure::error)};
}

// beside data/updates, which every start empties
namespace {
constexpr uintmax_t kUpdateFailureMax = 64 * 1024;
}

fs::path updateFailurePath(const Paths& p) { return p.Data / "update_failed.json"; }

Error noteUpdateFailure(const Paths& p, const UpdateFailure& f) {
  std::error_code ec;
  fs::create_directories(p.Data, ec);
  // clipped well inside what the reader takes: a release's long list of missing packages included
  std::string error = validUtf8(f.error.substr(0, 8 * 1024));
  return writeAtomic(updateFailurePath(p), dumpJSON(json{{"version", f.version}, {"error", error}}, -1) + "\n");
}

std::optional<UpdateFailure> readUpdateFailure(const Paths& p) {
  // every state request reads it: a pipe would hold the request, a large file cost each one; the
  // updater's record is a few lines
  fs::path at = updateFailurePath(p);
  std::error_code ec;
  if (!fs::is_regular_file(at, ec)) return std::nullopt;
  if (auto size = fs::file_size(at, ec); ec || size > kUpdateFailureMax) return std::nullopt;
  auto text = readFile(at);
  if (text.err) return std::nullopt;
  json j = json::parse(text.value, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  UpdateFailure f = jrecord<UpdateFailure>(j);
  if (f.version.empty()) return std::nullopt;
  return f;
}

void clearUpdateFailure(const Paths& p) {
  std::error_code ec;
  fs::remove(updateFailurePath(p), ec);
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
