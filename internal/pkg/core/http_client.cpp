/*
 * Sends one blocking HTTP request through a fresh libcurl easy handle and collects the reply.
 * PerformHTTP sets up curl's process-wide state once, builds the header list, points the body and
 * header callbacks at one HttpReply and turns a transport failure into an Error naming the method
 * and URL. Smart pointers that use curl's own release calls free the handle and the list on every
 * return.
 */
#include "internal/pkg/core/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "internal/pkg/core/text.hpp"

namespace velkor::core {
namespace {

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using ListPtr = std::unique_ptr<curl_slist, ListDeleter>;

struct Sink {
  HttpReply* reply;
  std::optional<std::size_t> max_body;
};

// Returns the full count even when bytes are dropped, since curl aborts a transfer whose callback
// returns less; with max_body 10, 8 bytes kept and a 5-byte chunk, room is 2.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  std::string_view chunk(data, n);
  if (sink->max_body) {
    std::size_t room = *sink->max_body - std::min(*sink->max_body, sink->reply->body.size());
    chunk = chunk.substr(0, room);
  }
  sink->reply->body.append(chunk);
  return n;
}

size_t WriteHeader(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<HttpReply*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  // Curl hands over every header line, the status line and the blank closing line included; the
  // blank line has no colon and is skipped.
  if (line.rfind("HTTP/", 0) == 0) {
    reply->headers.clear();  // a new status line (after 100 Continue)
    return n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    reply->headers.emplace_back(std::string(TrimHTTPSpace(line.substr(0, colon))),
                                std::string(TrimHTTPSpace(line.substr(colon + 1))));
  }
  return n;
}

// The method as transport errors spell it: Get "url": ..., Post "url": ...
std::string MethodWord(const std::string& method) {
  if (method.empty()) return method;
  // "POST" becomes "Post".
  return method.substr(0, 1) + Lower(std::string_view(method).substr(1));
}

void GlobalInit() {
  static std::once_flag once;
  // A throwing initialiser leaves the flag unset, so a later call tries again.
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("curl_global_init failed");
    }
  });
}

}  // namespace

std::string HttpReply::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // A missing header and an empty one both give "".
    if (EqualFold(key, name)) return value;
  }
  return {};
}

std::vector<std::string> HttpReply::Headers(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) values.push_back(value);
  }
  return values;
}

Result<HttpReply> PerformHTTP(const HttpCall& call) {
  GlobalInit();
  // Wraps the bare reason, with its kind, under a prefix such as `Post "<url>": `.
  auto fail = [&](std::string_view reason, ErrorKind kind = ErrorKind::kUnavailable) {
    return Fail(Error::WithPrefix(MethodWord(call.method) + " \"" + call.url + "\": ",
                                  Error(std::string(reason), kind)));
  };
  EasyPtr curl(curl_easy_init());
  if (!curl) return fail("cannot create a curl handle");

  HttpReply reply;
  Sink sink{&reply, call.max_body};
  ListPtr headers;
  for (const auto& [name, value] : call.headers) {
    std::string line = name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return fail("out of memory");
    // curl_slist_append hands back the head it grew; releasing first keeps reset from freeing a
    // list still in use, and on failure the old list stays owned and is freed on return.
    headers.release();
    headers.reset(grown);
  }
  // Without this curl would add "Expect: 100-continue" to larger posts.
  {
    curl_slist* grown = curl_slist_append(headers.get(), "Expect:");
    if (grown == nullptr) return fail("out of memory");
    headers.release();
    headers.reset(grown);
  }

  // Zeroed so that an empty buffer after a failure means curl gave no detail, and
  // curl_easy_strerror is used instead.
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back as an ordinary reply.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps curl from using signals for its timeouts, which a threaded program needs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply);
  if (call.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The size is passed too, so a body holding NUL bytes goes whole; curl reads call.body in
    // place, and it lives through the perform.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  } else if (call.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }

  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    return fail(
        error_text[0] != '\0' ? error_text : curl_easy_strerror(code),
        code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kDeadlineExceeded : ErrorKind::kUnavailable);
  }
  // Any status, 4xx and 5xx included, counts as a success here.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace velkor::core
