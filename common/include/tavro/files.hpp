#pragma once
// File helpers: whole-file reads, plain writes, and writes through a
// temporary file that is renamed over the target, so readers never see
// half a file and a crash before the rename leaves the old file whole.
#include <filesystem>
#include <istream>
#include <memory>
#include <string>

#include "tavro/error.hpp"

namespace tavro {

namespace fs = std::filesystem;

Result<std::string> readFile(const fs::path& p);
// A read stream like std::ifstream, whose descriptor is close-on-exec (std::ifstream's is not,
// so a program started while it is open would inherit it). A failed open leaves it failed, errno set.
class InFile : public std::istream {
 public:
  explicit InFile(const fs::path& p);
  ~InFile() override;

 private:
  std::unique_ptr<std::streambuf> buf_;
};
// Adds data at the end of the file (created with mode); the file's size afterwards.
Result<int64_t> appendFile(const fs::path& p, std::string_view data, unsigned mode = 0644);
// Writes in place (truncate + write), creating the file with mode.
Error writeFile(const fs::path& p, std::string_view data, unsigned mode = 0644);
// Where a write of p lands: p, or the file the links at p lead to (a settings file the user keeps
// elsewhere and links in stays linked). A chain longer than 40 links stops at its 40th.
fs::path linkedTarget(const fs::path& p);
// Whether a write through a temporary file waits for its data to reach the disk before the rename.
// A record that is void after a crash anyway (a live state its readers judge by its age) needs no
// flush, which costs the writer a wait on the disk; its readers still see it whole.
enum class Flush { ToDisk, None };
// Writes to tmpPath (created with mode, replaced if present), flushes, then renames it
// over p. On a failed rename the temporary file stays.
Error writeViaTemp(const fs::path& p, const fs::path& tmpPath, std::string_view data, unsigned mode,
                   Flush flush = Flush::ToDisk);
// Called after the temporary file is complete and before the rename (tests
// use it to stop a writer at its most fragile point).
void setBeforeRenameHook(void (*hook)(const fs::path& tmp));
// Writes through a temporary name unique to this writer (p + ".tmp" + unique suffix).
Error writeAtomic(const fs::path& p, std::string_view data, unsigned mode = 0644, Flush flush = Flush::ToDisk);
// Puts the entry at from in place of the one at to (none there is fine) with one rename, so
// readers see either the old or the new one whole; the old one is then at from.
Error swapInto(const fs::path& from, const fs::path& to);
// Copies a file, creating or truncating the destination with the source's executable bits (a
// link at the destination is replaced, never written through); the copy's error, else the close's.
Error copyFile(const fs::path& from, const fs::path& to);
// Writes data to p (created or truncated with mode, a link there replaced), flushes it to disk and
// closes it, then checks that p holds the data's size: a file that passes is whole.
Error writeDurable(const fs::path& p, std::string_view data, unsigned mode);
// A second name for from at to: a hard link, a copy where the file system has none.
Error linkOrCopy(const fs::path& from, const fs::path& to);
// A file held open for reading: its bytes stay reachable after its name is removed.
class HeldFile {
 public:
  explicit HeldFile(const fs::path& p);
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  bool ok() const { return held_ != nullptr; }
  // Copies the held bytes to a new file at to (executable bits kept).
  Error copyTo(const fs::path& to) const;

 private:
  struct Held;
  std::unique_ptr<Held> held_;
};
// Error from errno with the operation and path, like "open /x: No such file or directory".
Error osError(const std::string& op, const fs::path& p, int errnum);
// A file's modification time and size, to tell a changed file from one read before; zeros when missing.
struct FileStamp {
  fs::file_time_type time{};
  uintmax_t size = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp fileStamp(const fs::path& p);
// Whether a file system entry exists at p (no error for "not found").
bool pathExists(const fs::path& p);
// Whether an entry is reached at p with links followed: false for a link that leads nowhere.
bool pathReached(const fs::path& p);
// Sentinel for a missing file.
const Error& errNotExist();
// A write that found the disk (or the quota, or the file size limit) full: trying again does not help.
const Error& errNoSpace();

}  // namespace tavro
