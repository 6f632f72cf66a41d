#pragma once
// What the self-update, the updater and the next start share: the updater's program copy,
// its start, and the marker of an update under way.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/paths.hpp"
#include "tavro/error.hpp"

namespace tavro {

// Written by the updater before it changes anything and removed once every file is written:
// a start that finds it knows the installation is half updated and hands it back to the updater.
struct UpdateMarker {
  std::string archive;  // full path of the release archive
  std::string sha256;   // its digest as the launcher checked it
  int tries = 0;        // updater runs handed this update: 1 by the launcher, one more per start that hands it back
  std::string version;  // the release it installs; a start takes it up only while that is newer than VERSION
};
fs::path updateMarkerPath(const Paths& p);
// Held by an updater at work: while it is, a start neither hands its update back nor clears data/updates.
fs::path updaterLockPath(const Paths& p);
// The marker file's text.
std::string updateMarkerText(const UpdateMarker& m);
Error writeUpdateMarker(const Paths& p, const UpdateMarker& m);
std::optional<UpdateMarker> readUpdateMarker(const Paths& p);
// Updater runs after which an update still cut short is given up and its files cleared.
inline constexpr int maxUpdateTries = 3;

// The last update that was not installed, kept for the Status page until a later one is: the
// release it was to install and why it was not (the failure's own text, in the updater's language).
struct UpdateFailure {
  std::string version, error;
};
fs::path updateFailurePath(const Paths& p);
Error noteUpdateFailure(const Paths& p, const UpdateFailure& f);
std::optional<UpdateFailure> readUpdateFailure(const Paths& p);
void clearUpdateFailure(const Paths& p);

// Starts a program detached; its process id.
using DetachedStart = std::function<Result<int>(const std::vector<std::string>& argv, const std::string& workDir)>;

// Copies program to data/updates/tavro-updater and starts the copy on archive for this root,
// waiting for waitPid; the updater's process id.
Result<int> startUpdater(const Paths& p, const std::string& program, const fs::path& archive, int waitPid,
                         const DetachedStart& start);

}  // namespace tavro
