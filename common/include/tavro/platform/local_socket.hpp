#pragma once
// A question to a server on a local socket of this machine (a Unix socket here).
#include <chrono>
#include <filesystem>
#include <string>

namespace tavro::platform {

// Whether a socket path fits the system's socket address.
bool localSocketPathFits(const std::filesystem::path& path);
// Sends request to the socket at path and returns the first answer read within timeout; "" when
// nothing listens there, the path does not fit, or nothing came back in time.
std::string askLocalSocket(const std::filesystem::path& path, const std::string& request,
                           std::chrono::milliseconds timeout);

}  // namespace tavro::platform
