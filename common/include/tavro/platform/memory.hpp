#pragma once

namespace tavro::platform {

// Gives the memory the allocator holds free back to the system: called after work
// that needed much of it for a while (the start), so an idle process stays small.
void releaseFreeMemory();

// How the allocator keeps large blocks. During a start (bulk texts sent once, files read whole)
// each is mapped apart and goes back when freed: left to glibc's own rule, the first one freed
// raises its bounds and the rest land on top of a pool that releasing the free memory cannot
// shrink. At work (the panel's documents, made again at every request) they are kept in the
// pools, as glibc's own rule keeps them once raised: a block given back and mapped again at each
// request cost the models document a sixth of its speed.
void largeBlocksApart();
void largeBlocksKept();

// Unmaps the pages of this program's own file that were only read (its code and constants),
// after the start ran through most of them: the next use maps a page again from the page cache
// (a minor fault), and meanwhile the system may take back what only the start needed. Pages
// written since they were mapped (relocated tables) are never touched. The count of pages
// unmapped; 0 where nothing could be read.
long dropProgramPages();

}  // namespace tavro::platform
