#pragma once
// Writers that read a whole object of the chat server (a preset, a valve set), change it
// and post it back take this lock: provisioning runs, the suggestion refresh and the
// printer valves. Overlapping, one would post an older copy over what another just wrote.
#include <mutex>

namespace tavro {

std::mutex& chatServerWrites();

}  // namespace tavro
