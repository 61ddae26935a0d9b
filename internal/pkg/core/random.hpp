// The process's one cryptographically secure random source (OpenSSL's
// generator), safe for concurrent use from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "internal/pkg/core/result.hpp"

namespace velkor::core {

/// Fills `out[0..size)` with secure random bytes. On failure the error is
/// "secure random source failed" with the generator's reason after ": " when
/// it gives one; the bytes are then unusable. Callers that cannot go on
/// without randomness (keys, ids) raise it as an exception.
Result<void> RandomFill(unsigned char* out, std::size_t size);
/// `size` secure random bytes as a string, or RandomFill's error.
Result<std::string> RandomBytes(std::size_t size);

}  // namespace velkor::core
