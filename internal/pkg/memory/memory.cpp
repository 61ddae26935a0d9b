#include "internal/pkg/memory/memory.hpp"

#include <malloc.h>

#include <cstdlib>

namespace velkor::memory {
namespace {

// Two arenas: glibc otherwise gives each thread that meets contention an
// arena of its own (up to eight per core), and every arena keeps the memory
// freed into it. Small blocks still come from each thread's own cache
// (tcache) without taking an arena's lock.
constexpr int kArenas = 2;

// Blocks of this size and more (the reply and the records of a long list)
// are mapped on their own and unmapped when freed. Setting it also stops
// glibc from raising the threshold (up to 32 MiB) after the first such block
// is freed, which would let large replies settle in the arenas for good.
constexpr int kMmapThreshold = 256 << 10;

// An arena keeps up to this much free memory at its top instead of handing it
// back on every free: under a steady stream of requests the same pages were
// otherwise unmapped and faulted in again for each reply (and every unmap
// interrupts all cores for the TLB). ReturnFree() hands it back after a burst.
constexpr int kTrimThreshold = 4 << 20;

void Set(const char* variable, int parameter, int value) {
  const char* given = std::getenv(variable);
  if (given != nullptr && *given != '\0') return;
  mallopt(parameter, value);
}

}  // namespace

void Tune() {
  Set("MALLOC_ARENA_MAX", M_ARENA_MAX, kArenas);
  Set("MALLOC_MMAP_THRESHOLD_", M_MMAP_THRESHOLD, kMmapThreshold);
  Set("MALLOC_TRIM_THRESHOLD_", M_TRIM_THRESHOLD, kTrimThreshold);
}

bool ReturnFree(std::size_t min_free) {
  if (mallinfo2().fordblks < min_free) return false;
  malloc_trim(0);
  return true;
}

}  // namespace velkor::memory
