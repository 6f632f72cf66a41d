#pragma once
// The self-update: the release check, the notice of a new release, the download and the
// hand-over to the updater.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/update_handover.hpp"
#include "panel/jobs.hpp"
#include "services/progress.hpp"
#include "tavro/json.hpp"

namespace tavro {

struct releaseChanges {
  std::string version, date;
  std::vector<std::string> items;
};

// The release document.
struct Release {
  std::string version, url, sha256;
  int64_t size = 0;  // 0: not given
  std::string notes;
  std::vector<releaseChanges> changes;
  // What the panel shows: version, notes and the changes newer than running, in document order.
  ojson info(const std::string& running) const;
};
// Reads a release document; "changes" that do not read as a list of entries are an empty list.
Result<Release> parseRelease(const std::string& body);

struct SelfUpdateOptions {
  std::string builtInURL;  // the build's release address; empty: none
  std::string caFile;      // trusted instead of the system's certificates (a test hook)
  std::string program;     // the running program, copied as the updater
  DetachedStart start;     // how the updater is started
  std::chrono::milliseconds checkTimeout{20000};
};

// The release address this build was made with ("" when none).
std::string builtInUpdateURL();

class SelfUpdate final : public Updates {
 public:
  SelfUpdate(App& app, DownloadTracker& progress, SelfUpdateOptions opt);

  Result<std::optional<Release>> checkUpdate();
  Result<std::optional<Release>> refresh();
  std::optional<Release> pending() const;

  // Updates, as the panel and the tray use it
  std::optional<ojson> pendingUpdate(const std::string& running) override;
  Result<std::optional<ojson>> refreshUpdate(const std::string& running) override;
  Error startUpdate() override;
  void updateFromTray() override;

 private:
  App& app_;
  DownloadTracker& progress_;
  SelfUpdateOptions opt_;
  mutable std::mutex mu_;
  std::optional<Release> pending_;
};

// Refreshes at once, then every hour, until the process quits.
void updateLoop(App& app, Updates& updates);

}  // namespace tavro
