/*
 * Builds the embedded file tree once, on first use, by walking the generated table until its null
 * path.
 */
#include "internal/web/public_content.hpp"

namespace velkor::web {

const httpx::FileTree& PublicContent() {
  static const httpx::FileTree tree = [] {
    httpx::FileTree t;
    for (const internal::EmbeddedFile* f = internal::kEmbeddedFiles; f->path != nullptr; ++f) {
      t.AddFile(f->path, std::string_view(f->data, f->size));
    }
    return t;
  }();
  return tree;
}

}  // namespace velkor::web
