#pragma once
// The port check before the services start.
#include <map>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/endpoints.hpp"
#include "core/paths.hpp"
#include "tavro/error.hpp"
#include "tavro/log.hpp"

namespace tavro {

struct portSpec {
  const char* setting;  // settings key
  const char* name;     // name in messages
  const char* host;     // the address the service binds
};
const std::vector<portSpec>& portSpecs();

// Stops the start when studio services still run or a studio service holds a
// port; moves a port held by another program for this run only. The answer is
// where the services answer for this run. self: the launcher's own process id.
Result<Endpoints> checkPorts(const Paths& p, const Config& cfg, int self, Logger& log);
// This installation's service processes that run, as "<path> (PID <id>)".
std::vector<std::string> studioProcesses(const Paths& p, int self);
// The program path of a process, "PID <id>" when it cannot be read.
std::string processPath(int pid);
// Whether a program path is a service program of any studio installation.
bool isStudioService(const std::string& path);
// Whether a port can be used: nobody listens on it and a test listen succeeds.
bool portFree(int port, const std::string& host, const std::map<int, int>& listeners);

}  // namespace tavro
