#pragma once
// Writers that read a whole object of the chat server (a preset, a valve set), change it
// and post it back take this lock: provisioning runs, the suggestion refresh and the
// printer valves. Overlapping, one would post an older copy over what another just wrote.
#include <mutex>
#include <string>

#include "services/clients.hpp"

namespace tavro {

std::mutex& chatServerWrites();

// The valves of one tool or filter as the chat server holds them ({} when it holds none).
// A failed read is an error: a valves update replaces the whole set, so writing after a failed
// read would put the launcher's keys in place of the user's own.
Result<json> heldValves(const apiClient& c, const std::string& path);

// The access grants of what the studio provisions (presets, tools, knowledge): every approved
// account may read and use it, nobody but an administrator may change it. The chat server keeps
// an item with no grant private to its owner, so a plain user would see none of the studio.
json everyUserReads();
// The grants a record of the chat server holds, as (principal_type, principal_id, permission)
// objects in one order, so two sets compare equal; none when it says none.
json grantsOf(const json& record);
// The id of the account the client writes as, or an error: a record is the studio's only when that
// account holds it, so a writer that cannot say whose a record is writes none.
Result<std::string> studioAccount(const apiClient& c);

}  // namespace tavro
