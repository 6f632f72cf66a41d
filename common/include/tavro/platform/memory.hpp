#pragma once

namespace tavro::platform {

// Gives the memory the allocator holds free back to the system: called after work
// that needed much of it for a while (the start), so an idle process stays small.
void releaseFreeMemory();

}  // namespace tavro::platform
