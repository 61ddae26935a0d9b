/*
 * Fills a caller's buffer, or a new string, with bytes from OpenSSL's RAND_bytes. A generator
 * failure becomes an Error that carries OpenSSL's queued reason when there is one.
 */
#include "internal/pkg/core/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

namespace velkor::core {

Result<void> RandomFill(unsigned char* out, std::size_t size) {
  while (size > 0) {
    // RAND_bytes takes an int length, so sizes above INT_MAX are filled in INT_MAX-sized chunks
    // until `size` reaches zero.
    const int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    if (RAND_bytes(out, chunk) != 1) {
      std::string message = "secure random source failed";
      if (unsigned long code = ERR_get_error(); code != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        message += ": ";
        message += text;
      }
      return Fail(std::move(message));
    }
    out += chunk;
    size -= static_cast<std::size_t>(chunk);
  }
  return {};
}

Result<std::string> RandomBytes(std::size_t size) {
  std::string bytes(size, '\0');
  auto filled = RandomFill(reinterpret_cast<unsigned char*>(bytes.data()), size);
  if (!filled) return Fail(filled.error());
  return bytes;
}

}  // namespace velkor::core
