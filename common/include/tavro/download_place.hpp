#pragma once
// A download that tells its caller the moment before the whole file is put in place.
#include <filesystem>
#include <functional>

#include "tavro/download.hpp"

namespace tavro {

// Called with the whole partial file just before it is renamed onto the target.
using BeforePlace = std::function<void(const std::filesystem::path& whole)>;

// downloadCtx, with beforePlace called before the final rename: a rename keeps a file's identity,
// so what is recorded of the partial file there holds for the placed one, and a process ended
// between the two still finds the file recorded. Not called when nothing is placed.
Error downloadPlacing(const CancelToken& cancel, const std::string& url, const std::filesystem::path& target,
                      const std::string& token, const DownloadProgress& progress, const DownloadOptions& opt,
                      const BeforePlace& beforePlace);

}  // namespace tavro
