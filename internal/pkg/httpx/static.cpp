/*
 * Serves a read-only, in-memory tree of files over HTTP. FileTree keeps a sorted map from relative
 * path to bytes and stores no folders: IsDir, List and Sub infer them from the keys that follow
 * lower_bound of "dir/". StaticHandler strips a prefix from the request path and normalizes what
 * is left with CleanPath. It then answers with a file, a folder's index.html, a generated listing,
 * a relative 301 redirect or a plain 404. The content type comes from the extension table, and the
 * first 512 bytes are sniffed only when the extension is unknown.
 */
#include "internal/pkg/httpx/static.hpp"

#include <set>

#include "internal/pkg/core/text.hpp"
#include "internal/pkg/httpx/context.hpp"

namespace velkor::httpx {
namespace {

// A path that begins with "/" in its shortest form: no ".", "..", empty
// segments or trailing slash, never above the root.
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    // Empty and "." segments are dropped, and ".." pops the last kept segment or does nothing at
    // the root, e.g. "/a/./b/../../../c" keeps a, then a b, then pops both, ignores the third
    // "..", and ends as "/c".
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  // When every segment was dropped, as for "" or "/..", the root "/" is returned.
  return out.empty() ? "/" : out;
}

std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Escapes the five characters that are special in HTML text and quoted attributes; every other
// byte is copied as it is.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Escapes a name for use as a relative link: percent-encodes what a path
// may not hold, and a first segment with ':' gets a "./" so it is no scheme.
std::string EscapeLink(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble, then low nibble, e.g. a space 0x20 becomes "%20".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  // A first segment holding ":" would read as a scheme.
  std::string_view first = std::string_view(out).substr(0, out.find('/'));
  if (first.find(':') != std::string_view::npos) out.insert(0, "./");
  return out;
}

core::Result<void> NotFound(Context& c) {
  c.ResponseHeaders().Set("X-Content-Type-Options", "nosniff");
  return c.Blob(404, "text/plain; charset=utf-8", "404 page not found\n");
}

core::Result<void> LocalRedirect(Context& c, std::string location) {
  // The query is carried over, so "/static/css?v=1" redirects to "css/?v=1"; the location is
  // relative to the request URL.
  if (!c.Req().raw_query.empty()) location += "?" + c.Req().raw_query;
  return c.Redirect(301, std::move(location));
}

// The content type of a file without a known extension: text unless it holds
// bytes that text never does.
std::string SniffContentType(std::string_view bytes) {
  // Only the first 512 bytes are checked; an empty file counts as text, and a single NUL makes it
  // binary, e.g. "\x00\x01" gives application/octet-stream.
  std::string_view head = bytes.substr(0, 512);
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f' && c != 0x1B) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace

void FileTree::AddFile(std::string path, std::string_view bytes) {
  // Adding the same path again replaces the stored view; the bytes themselves are not copied.
  files_.insert_or_assign(std::move(path), bytes);
}

std::optional<std::string_view> FileTree::ReadFile(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

bool FileTree::IsDir(std::string_view path) const {
  if (path.empty()) return true;
  // The trailing "/" is why "cs" is no folder when "css/style.css" exists; lower_bound lands on
  // the first key at or after "css/", and a match means at least one file lies under it.
  std::string prefix = std::string(path) + "/";
  auto it = files_.lower_bound(prefix);
  return it != files_.end() && std::string_view(it->first).starts_with(prefix);
}

std::vector<std::string> FileTree::List(std::string_view dir) const {
  std::string prefix = dir.empty() ? std::string() : std::string(dir) + "/";
  std::set<std::string> names;
  for (auto it = files_.lower_bound(prefix);
       it != files_.end() && std::string_view(it->first).starts_with(prefix); ++it) {
    // Each key under the prefix adds its first segment, keeping the "/" when the key goes deeper;
    // the set removes duplicates and sorts, so "css/style.css" and "css/deep/x.css" both give a
    // single "css/" in the root.
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    std::size_t slash = rest.find('/');
    names.insert(slash == std::string_view::npos ? std::string(rest)
                                                 : std::string(rest.substr(0, slash + 1)));
  }
  return {names.begin(), names.end()};
}

FileTree FileTree::Sub(std::string_view dir) const {
  FileTree sub;
  std::string prefix = dir.empty() ? std::string() : std::string(dir) + "/";
  for (auto it = files_.lower_bound(prefix);
       it != files_.end() && std::string_view(it->first).starts_with(prefix); ++it) {
    // Keys are re-rooted by cutting the prefix; the new tree shares the same byte views.
    sub.files_.emplace(it->first.substr(prefix.size()), it->second);
  }
  return sub;
}

std::string ContentTypeByExtension(std::string_view path) {
  std::string_view base = BaseName(path);
  // The extension is taken from the last dot of the base name, so a dot in a folder name does not
  // count; it is lowercased so ".CSS" matches.
  std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string ext = core::Lower(base.substr(dot));
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? std::string() : it->second;
}

Handler StaticHandler(const FileTree* tree, std::string strip_prefix) {
  return [tree, strip_prefix = std::move(strip_prefix)](Context& c) -> core::Result<void> {
    std::string_view path = c.Req().path;
    // The check runs on the decoded path, so a request outside the prefix is answered 404 before
    // any lookup.
    if (!path.starts_with(strip_prefix)) return NotFound(c);
    path.remove_prefix(strip_prefix.size());
    std::string url;
    url.reserve(path.size() + 1);
    if (!path.starts_with('/')) url += '/';
    url += path;
    // Redirect ".../index.html" to its folder.
    if (url.ends_with("/index.html")) return LocalRedirect(c, "./");

    // Dropping the leading "/" makes the name match tree keys, with the root as ""; because ".."
    // cannot climb above the root, "/static/../css/style.css" serves "css/style.css".
    std::string name = CleanPath(url).substr(1);
    // When a name is both a file and the prefix of other files, the folder is what is served.
    bool is_dir = tree->IsDir(name);
    std::optional<std::string_view> file;
    if (!is_dir) {
      file = tree->ReadFile(name);
      if (!file) return NotFound(c);
    }
    if (is_dir) {
      // A folder asked without its closing slash redirects to its own base name plus "/", e.g.
      // "/static/css" to "css/".
      if (url.back() != '/') return LocalRedirect(c, std::string(BaseName(url)) + "/");
      std::string index = name.empty() ? "index.html" : name + "/index.html";
      if (auto page = tree->ReadFile(index)) {
        return c.Blob(200, "text/html; charset=utf-8", std::string(*page));
      }
      std::string listing =
          "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
      for (const std::string& entry : tree->List(name)) {
        // Each entry is percent-escaped for the href and HTML-escaped for the text.
        listing += "<a href=\"" + EscapeLink(entry) + "\">" + EscapeHTML(entry) + "</a>\n";
      }
      listing += "</pre>\n";
      return c.Blob(200, "text/html; charset=utf-8", std::move(listing));
    }
    // A file asked with a trailing slash redirects up one level, e.g. "/static/css/style.css/" to
    // "../style.css".
    if (url.ends_with('/')) return LocalRedirect(c, "../" + std::string(BaseName(url)));
    std::string type = ContentTypeByExtension(name);
    if (type.empty()) type = SniffContentType(*file);
    return c.Blob(200, type, std::string(*file));
  };
}

}  // namespace velkor::httpx
