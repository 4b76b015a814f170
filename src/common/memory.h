// Giving memory back after a burst.
//
// glibc keeps what a burst freed (thousands of connections, viewers' input
// on its way to shells that do not read) in its arenas, so resident memory
// stayed near its peak long after the burst was over. The allocator is set
// up with few arenas, and the events that end a burst ask for a trim.
#pragma once

namespace agent {

// Caps the allocator at two arenas (each thread that meets contention would
// otherwise get an arena of its own, and every arena keeps its own freed
// memory) and fixes the size from which a block is mapped on its own at
// 128 KiB: glibc would raise it to the largest block freed so far (a 4 MiB
// body), after which such blocks stay in the heap. Call once at start,
// before any thread exists.
void TuneAllocator();

// Asks for the freed heap memory to be handed back to the system. The trim
// runs on a thread of its own about a second after the first ask, so a burst
// of asks (every viewer of a burst closing) costs one trim. Cheap, never
// blocks, safe from any thread.
void ReleaseFreedMemorySoon();

// Trims at once on the calling thread (what the thread above runs).
void ReleaseFreedMemory();

}  // namespace agent
