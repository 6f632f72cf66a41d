#pragma once
// The environment of installation commands and services, and log tails.
#include <map>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/paths.hpp"

namespace tavro {

// The base of every program the studio starts (its services and the installation's tools): of an
// environment, the system's own variables only.
std::vector<std::string> systemEnv(const std::vector<std::string>& inherited);
// The system's variables of the launcher's environment with the tool variables laid over it (KEY=VALUE).
std::vector<std::string> toolEnv(const Paths& p, const Config& cfg);
// base without the entries whose name (as written or upper-cased) the overrides hold, then the overrides.
std::vector<std::string> mergeEnv(const std::vector<std::string>& base, const std::map<std::string, std::string>& over);
// The launcher's own environment as KEY=VALUE entries.
std::vector<std::string> processEnv();
// The last n lines of a text, trimmed at both ends first.
std::string lastLines(const std::string& text, int n);
// The last n lines of a file; empty when it cannot be opened.
std::string readLastLines(const fs::path& file, int n);

}  // namespace tavro
