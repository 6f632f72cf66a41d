#pragma once
// Unpacking of the downloaded runtime archives below a destination folder.
// Nothing is written outside the destination: entries whose paths leave it are
// refused, and so are links leading out (links that stay inside are made, as the
// Linux runtimes need them); executable bits from the archive are kept.
// An error stops the extraction; the entries written before it stay.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavro/error.hpp"

struct archive;
struct archive_entry;

namespace tavro {

// A zip archive; with stripTop the first folder of every name is dropped (and
// names without one are skipped). Link entries become small regular files.
Error unzip(const std::filesystem::path& archivePath, const std::filesystem::path& dest, bool stripTop);

// A compressed tar archive: gzip, zstd or xz alike.
Error untarGz(const std::filesystem::path& archivePath, const std::filesystem::path& dest, bool stripTop);

// One entry of a zip read whole: its name as stored, whether it is a folder or a link, its
// permission bits and its unpacked bytes (none for a link).
struct ZipEntry {
  std::string name;
  bool dir = false;
  unsigned mode = 0644;
  std::string data;
  bool link = false;
};
// Reads every entry of a zip into memory, each entry's CRC checked; any fault is an error,
// and so is an archive that unpacks to more than maxBytes.
Result<std::vector<ZipEntry>> readZip(const std::filesystem::path& archivePath, int64_t maxBytes);
// One file of a zip, named as stored, read whole (the others passed over); none when the zip has no
// such file.
Result<std::optional<std::string>> readZipEntry(const std::filesystem::path& archivePath, const std::string& name,
                                                int64_t maxBytes);

// Writes the data of the reader's current entry to target as a regular file,
// replacing what is there (a link at target is replaced, never followed).
Error extractFile(struct archive* reader, struct archive_entry* entry, const std::filesystem::path& target);

}  // namespace tavro
