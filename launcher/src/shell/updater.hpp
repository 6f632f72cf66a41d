#pragma once
// Updater mode: a copy of the launcher that replaces the installation's files with a
// release archive's, keeps the user's files, and starts the launcher again.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/update_handover.hpp"
#include "tavro/clock.hpp"
#include "tavro/error.hpp"
#include "tavro/files.hpp"
#include "tavro/log.hpp"
#include "tavro/platform/dialogs.hpp"

namespace tavro {

// The updater's file steps, one call each, so tests can fail or stop it at any one.
class UpdaterFiles {
 public:
  virtual ~UpdaterFiles() = default;
  // Creates or truncates p with mode, writes data, flushes it to disk and closes it, then
  // checks that p holds exactly the data's size: a file that fails any of it is not whole.
  virtual Error write(const fs::path& p, std::string_view data, unsigned mode);
  // One rename, replacing what is at to.
  virtual Error rename(const fs::path& from, const fs::path& to);
  // A second name for from at to: a hard link, a copy where the file system has none.
  virtual Error keep(const fs::path& from, const fs::path& to);
  // Removes a file; one that is not there is no error.
  virtual Error remove(const fs::path& p);
  virtual Error makeDirs(const fs::path& p);
};
UpdaterFiles& systemUpdaterFiles();

struct UpdaterArgs {
  std::string archive, root;
  int waitPid = 0;
};
UpdaterArgs parseUpdaterArgs(const std::vector<std::string>& args);

// The name below the root of an entry stored as stored ("\" as "/", one leading "/" dropped),
// or none when the entry is skipped; why says why for a name that is not safe to write.
std::optional<std::string> updaterEntryName(const std::string& stored, std::string* why = nullptr);

// What the updater works with besides the files (tests hand it their own).
struct UpdaterEnv {
  UpdaterFiles* files = &systemUpdaterFiles();
  Clock* clock = &systemClock();
  DetachedStart start;
  std::function<bool(int pid, std::chrono::milliseconds)> waitExit;
  std::function<void(int pid)> end;
  // Whether the root's launcher answers its instance socket now.
  std::function<bool()> launcherAnswers;
  platform::Dialogs* dialogs = nullptr;
  std::chrono::milliseconds exitWait{120000}, startWait{60000}, poll{250};
};

// What an update replaced besides the program and its desktop module: each file it wrote, with the
// one that was there held open (none where the release added the file), so it can be put back.
struct ReplacedFiles {
  struct Previous {
    fs::path target;
    std::unique_ptr<HeldFile> held;  // null: the release added it
  };
  std::vector<Previous> files;
  std::string version;  // the release's version, as far as it is known
};
// Puts every replaced file back as it was and removes the ones the release added.
void putBackReplaced(ReplacedFiles& r, UpdaterFiles& files, Logger& log);

// Replaces the root's files with the archive's entries; on a failure the previous program is put
// back (and, with replaced given, the files written so far are recorded there to be put back).
// The marker (when given) is kept up to date.
Error applyZip(const fs::path& archive, const fs::path& root, Logger& log, UpdaterEnv& env,
               ReplacedFiles* replaced = nullptr);

// The whole mode for the arguments after the program name; returns once the launcher is
// started again (or could not be).
void runUpdater(const std::vector<std::string>& args, UpdaterEnv& env);
// The updater's message boxes, made from the form that writes each box to update.log (and to a
// terminal that watches): a desktop form wraps it where a display opens, else it is handed back.
using UpdaterBoxes = std::function<std::unique_ptr<platform::Dialogs>(std::unique_ptr<platform::Dialogs> logged)>;
void runUpdater(const std::vector<std::string>& args, const UpdaterBoxes& boxes = nullptr);

}  // namespace tavro
