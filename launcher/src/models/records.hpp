#pragma once
// What the install state records of the model files and Ollama models the studio placed: an
// Ollama model under its one normal name, a file with what it was when placed (its identity),
// so a file another put at that path since is never taken for the studio's.
#include <optional>
#include <string>
#include <string_view>

#include "core/install_state.hpp"
#include "models/basics.hpp"

namespace tavro {

// Records "ollama:" + the tag in its normal form, dropping a record of the same model under
// another spelling.
void recordOllama(InstallState& st, const std::string& tag, const std::string& version);
// Whether the studio recorded a pull of the model under any spelling of its name (an older
// studio wrote the name as it was given).
bool recordedOllama(const InstallState& st, const std::string& tag);

// A regular file by what it is: its disk and inode, its length and its modification time.
struct FileIdentity {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, mtimeNs = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The regular file at p (links followed), none when there is none.
std::optional<FileIdentity> identityAt(const fs::path& p);

// A record's value with the file's identity after it: "value|dev:ino:size:mtime".
std::string withIdentity(const std::string& value, const FileIdentity& id);
// The value and identity of a record; no identity for one written before files had theirs.
struct Recorded {
  std::string value;
  std::optional<FileIdentity> id;
};
Recorded readRecord(const std::string& text);

// What the file at a recorded place is now, for the studio's own decisions about it.
enum class Placed {
  None,     // no record: the studio never placed a file there
  Gone,     // recorded, and nothing is there now
  Ours,     // the very file the studio placed
  Changed,  // another file, or the same one changed since: the user's
  Unknown,  // recorded before identities were: nothing proves the file there is the studio's
  Unreachable,  // recorded, nothing seen there, and its folder is out of reach: no claim can be made
};
// Whether the folder that holds file can tell that nothing is there: it is there (links
// followed) and, when a device was recorded, on that device. A folder link to an unplugged disk
// or a share not yet mounted is not, and a file "gone" from it may come back with its disk.
bool folderReachable(const fs::path& file, const std::optional<FileIdentity>& recorded);
Placed placedState(const InstallState& st, const std::string& dest, const fs::path& path);

}  // namespace tavro
