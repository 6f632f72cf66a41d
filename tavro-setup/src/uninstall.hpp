#pragma once
// Removal of an installation: the start asks and hands over to a temporary copy,
// which waits for the start to end and then removes the folder's files.
#include <string>
#include <vector>

#include "setup.hpp"
#include "tavro/platform/dialogs.hpp"

namespace tavro::setup {

// Full paths below dir to remove, in order, without duplicates; an error when the archive
// that names them cannot be read.
Result<std::vector<fs::path>> ownedPaths(const SetupEnv& env, const fs::path& dir, bool keep);
// The installation the uninstall start removes: the running program's folder when it holds
// the program, else the registered one; empty when there is none.
fs::path uninstallFolder(const SetupEnv& env);
void removeEmptyDirs(const fs::path& dir);
double dataSizeGB(const fs::path& dir);
void cleanTempCopies(const SetupEnv& env);
void registryCleanup(const SetupEnv& env);
// Why the run must not remove anything in dir; empty when it may.
std::string refusal(const SetupEnv& env, const std::string& dir);
Error uninstall(const SetupEnv& env, const fs::path& dir, bool keep);

// The two modes; each returns the process's exit code.
int uninstallStart(const SetupEnv& env, const std::vector<std::string>& args, platform::Dialogs& dlg);
int uninstallRun(const SetupEnv& env, const std::vector<std::string>& args, platform::Dialogs& dlg);

// The temporary copy's path for the given process id.
fs::path tempCopyPath(const SetupEnv& env, int pid);

}  // namespace tavro::setup
