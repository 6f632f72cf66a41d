#pragma once
// Reports of unrecovered faults: a fatal signal or an uncaught exception writes
// what it was and the call stack to standard error and to the given file, then
// the process ends as it would have. Signal handlers can do only a few safe
// things, so this lives with the system code.
#include <filesystem>

namespace tavro::platform {

void installCrashReports(const std::filesystem::path& p);

}  // namespace tavro::platform
