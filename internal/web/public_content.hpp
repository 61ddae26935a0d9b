// The read-only file tree built into the program: the folder "public" of the
// web front (pages, styles, scripts), embedded when the program is built.
#pragma once

#include <cstddef>

#include "internal/pkg/httpx/static.hpp"

namespace velkor::web {

/// The tree rooted at "public": "index.html" names public/index.html. Built
/// once, on first use; thread-safe.
const httpx::FileTree& PublicContent();

namespace internal {
struct EmbeddedFile {
  const char* path;  // relative to "public"; nullptr ends the table
  const char* data;
  std::size_t size;
};
/// The generated table of the embedded files.
extern const EmbeddedFile kEmbeddedFiles[];
}  // namespace internal

}  // namespace velkor::web
