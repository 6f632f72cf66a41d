#pragma once

namespace tavro::platform {

// Gives the memory the allocator holds free back to the system: called after work
// that needed much of it for a while (the start), so an idle process stays small.
void releaseFreeMemory();

// Unmaps the pages of this program's own file that were only read (its code and constants),
// after the start ran through most of them: the next use maps a page again from the page cache
// (a minor fault), and meanwhile the system may take back what only the start needed. Pages
// written since they were mapped (relocated tables) are never touched. The count of pages
// unmapped; 0 where nothing could be read.
long dropProgramPages();

}  // namespace tavro::platform
