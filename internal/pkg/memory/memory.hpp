// How the process uses the C library's allocator: settings made once at start
// for a small resident set, and the return of freed memory after bursts.
#pragma once

#include <cstddef>

namespace velkor::memory {

/// Free bytes in the arenas from which ReturnFree() trims.
inline constexpr std::size_t kReturnThreshold = std::size_t{1} << 20;

/// Sets the allocator up for a small resident set; a setting whose
/// MALLOC_* environment variable is given is left to that variable. Call
/// first thing in main, before any other thread exists.
void Tune();

/// Hands the free memory of every arena back to the system when at least
/// `min_free` bytes of it lie unused; says whether it did. Safe from any
/// thread (it takes each arena's lock in turn, briefly).
bool ReturnFree(std::size_t min_free = kReturnThreshold);

}  // namespace velkor::memory
