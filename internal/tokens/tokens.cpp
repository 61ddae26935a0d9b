#include "internal/tokens/tokens.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

#include "internal/pkg/core/encoding.hpp"
#include "internal/pkg/core/random.hpp"

namespace velkor::tokens {
namespace {

// The process's secure random source, with its error text for the caller.
bool SecureRandom(unsigned char* out, std::size_t size, std::string* error) {
  auto filled = core::RandomFill(out, size);
  if (!filled) *error = filled.error().Message();
  return filled.has_value();
}

}  // namespace

core::Result<std::string> Generate() { return internal::GenerateWith(SecureRandom); }

std::string Hash(std::string_view token) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  unsigned int length = 0;
  // Fetched once: with the built-in name, each digest would look the
  // algorithm up again (a locked search of the provider's table).
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_Digest(token.data(), token.size(), digest.data(), &length,
             sha256 != nullptr ? sha256 : EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string DisplayPrefix(std::string_view token) {
  return std::string(token.substr(0, kDisplayPrefixLength));
}

namespace internal {

core::Result<std::string> GenerateWith(const RandomSource& source) {
  std::array<unsigned char, kRandomBytes> bytes{};
  std::string error;
  if (!source(bytes.data(), bytes.size(), &error)) {
    return core::Fail("generate token: " + error);
  }
  std::string token(kPrefix);
  token += core::Base64UrlEncode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), false);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

}  // namespace internal
}  // namespace velkor::tokens
