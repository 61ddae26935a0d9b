// A read-only file tree (the files built into the program) and the static
// file handler that serves it: index files, directory redirects and listings,
// content types by extension or by the bytes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/httpx/types.hpp"

namespace velkor::httpx {

/// Files by slash-separated path relative to the root ("css/style.css");
/// folders are implied by the paths. The bytes are not copied: they must
/// outlive the tree (static data of the program).
class FileTree {
 public:
  void AddFile(std::string path, std::string_view bytes);

  /// The file at `path` (no leading "/"), nullopt when absent.
  std::optional<std::string_view> ReadFile(std::string_view path) const;
  /// Whether `path` names a folder ("" is the root).
  bool IsDir(std::string_view path) const;
  /// Entries of a folder, sorted; folders end in "/".
  std::vector<std::string> List(std::string_view dir) const;
  /// The subtree under folder `dir` (paths relative to it).
  FileTree Sub(std::string_view dir) const;

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
};

/// Content type by file extension (".css" "text/css; charset=utf-8", ".js"
/// "text/javascript; charset=utf-8", ".html" "text/html; charset=utf-8" ...);
/// "" when unknown.
std::string ContentTypeByExtension(std::string_view path);

/// Serves `tree`: the request path less `strip_prefix` names the file; a
/// folder is answered with its "index.html" or else a listing; ".../index.html"
/// and a folder without its closing "/" are redirected (301); a missing file
/// or a path outside the prefix is 404 "404 page not found" (plain text).
Handler StaticHandler(const FileTree* tree, std::string strip_prefix);

}  // namespace velkor::httpx
