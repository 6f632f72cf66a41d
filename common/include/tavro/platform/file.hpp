#pragma once
// Files as the system keeps them: an open file that closes itself, and the path
// operations whose exact system behaviour matters (an entry seen without following
// a link, a rename that swaps two entries, links, a cut to a length). Every file is
// opened close-on-exec, so a program started meanwhile cannot inherit it. Failures
// are osError values naming the operation and path ("open /x: No such file or
// directory"), so a missing file is errNotExist and a full disk errNoSpace.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/error.hpp"
#include "tavro/platform/descriptor.hpp"

namespace tavro::platform {

namespace fs = std::filesystem;

class File {
 public:
  enum Flags : unsigned {
    Read = 1,        // for reading (with Write: for both)
    Write = 2,       // for writing
    Create = 4,      // made with the given mode when missing
    Truncate = 8,    // emptied
    Append = 16,     // every write goes to the end
    Exclusive = 32,  // with Create: fails when the entry exists
    NoFollow = 64,   // fails on a link instead of opening where it leads
  };

  File() = default;

  static Result<File> open(const fs::path& p, unsigned flags, unsigned mode = 0644);
  bool isOpen() const { return fd_.valid(); }

  // All of data, at the current position, or at offset when it is 0 or more.
  Error write(std::string_view data, int64_t offset = -1) const;
  // Up to n bytes into buf; 0 at the end of the file.
  Result<size_t> read(char* buf, size_t n) const;
  // Up to n bytes from offset, the position untouched; 0 at the end of the file.
  Result<size_t> readAt(char* buf, size_t n, int64_t offset) const;
  // Data and file facts on the disk (fsync), or the data alone (fdatasync).
  Error sync() const;
  Error syncData() const;
  // Cuts or extends the file to size bytes.
  Error resize(int64_t size) const;
  // The file's length, -1 when it cannot be learnt.
  int64_t size() const;
  // Asks the system to start writing the byte range back now; only a hint, so no error.
  void startWriteBack(int64_t from, int64_t length) const;
  // Closes now, with the close's own error (a late write error shows here on some systems).
  Error close();

 private:
  Descriptor fd_;
  fs::path path_;
};

// Tests only: called after each successful sync with the file's path, so a test can tell what
// had reached the disk when (a power cut cannot be staged).
void setAfterSyncHook(void (*hook)(const fs::path& p));

enum class EntryType { None, File, Folder, Link, Other };
struct EntryInfo {
  EntryType type = EntryType::None;
  int64_t size = 0;
  bool ownerExecutes = false;  // the owner's execute permission
  unsigned owner = 0;          // the owner's user id
};
// What is at p, a link not followed; type None when nothing is. Other failures are errors ("lstat").
Result<EntryInfo> entryAt(const fs::path& p);
// What a path is on its disk, links followed: its kind (never Link), the device and inode
// that tell it from every other entry whatever path leads there, its length and when its
// content last changed. Type None when nothing is there or a link leads nowhere.
struct EntryFacts {
  EntryType type = EntryType::None;
  uint64_t dev = 0, ino = 0;
  int64_t size = 0;
  int64_t changedNs = 0;  // the modification time, in nanoseconds since the Unix epoch
  // The status change time: moved by the system at every change of the entry (a write, an entry
  // added or removed, a time set), and unlike the modification time never set back by a tool
  // (tar x, cp -a, rsync -a set that to the original's).
  int64_t statusNs = 0;
};
EntryFacts factsAt(const fs::path& p);
// One entry of a folder as the listing gives it: a link as Link, a kind the listing leaves out
// looked up without following links; its facts read too where asked for.
struct FolderEntry {
  std::string name;
  EntryType type = EntryType::Other;
  bool hasFacts = false;
  EntryFacts facts;
};
// The folder's entries, in no order; wantFacts says, by name and listed type, whose facts to read.
Result<std::vector<FolderEntry>> listFolder(const fs::path& dir,
                                            const std::function<bool(const std::string&, EntryType)>& wantFacts);
// The length of the file at p (links followed), -1 when there is none.
int64_t fileSize(const fs::path& p);

// A read buffer over the file at p, for a std::istream; null when it cannot be
// opened, errno then telling why.
std::unique_ptr<std::streambuf> openReadBuffer(const fs::path& p);

// Renames from onto to, replacing a file there.
Error renameEntry(const fs::path& from, const fs::path& to);
// Exchanges the two entries in one step, so readers see either the old or the new one
// whole; where the file system cannot, the old one steps aside for the moment between
// two renames. The old entry is then at from. A missing to is fine: from just moves.
Error swapEntries(const fs::path& from, const fs::path& to);
// Removes the entry at p (not a folder); a missing one is errNotExist.
Error removeEntry(const fs::path& p);
// Makes the folder with mode; one that exists already is fine.
Error makeFolder(const fs::path& p, unsigned mode);
Error makeHardLink(const fs::path& existing, const fs::path& at);
Error makeSymlink(const std::string& target, const fs::path& at);
// Cuts or extends the file at p to size bytes.
Error resizeFile(const fs::path& p, int64_t size);

// Writes text to the standard error stream, ignoring failure (for the log's terminal copy).
void writeStderr(std::string_view text);

// While it lives, the calling thread converts names as UTF-8 (its character
// locale): libarchive converts entry names to the thread's locale, and under the C
// locale the program starts with, a zip's UTF-8 names convert to nothing.
class Utf8Names {
 public:
  Utf8Names();
  ~Utf8Names();
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  void* own_ = nullptr;
  void* prev_ = nullptr;
};

}  // namespace tavro::platform
