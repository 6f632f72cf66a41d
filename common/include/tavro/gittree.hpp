#pragma once
// The id git gives to the tree of a folder's files. A commit names its tree by
// this id, so an unpacked source archive can be checked against the commit it
// claims to be, file by file, mode by mode, with no digest published for it.
#include <filesystem>
#include <string>

#include "tavro/error.hpp"

namespace tavro {

// The tree id, as 40 lower-case hex digits. Regular files count as 100644, or
// 100755 when their owner may run them; a link counts as 120000 with its text
// as the content; folders without any file below them do not count, as git
// keeps no empty folders. Other kinds of entry (devices, sockets) are an error.
Result<std::string> gitTreeId(const std::filesystem::path& dir);

}  // namespace tavro
