#include "internal/tokens/tokens.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>

namespace velkor::tokens {
namespace {

// URL-safe Base64 without padding: OpenSSL's standard encoding, translated.
std::string Base64UrlNoPadding(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

bool OpenSslRandom(unsigned char* out, std::size_t size, std::string* error) {
  if (RAND_bytes(out, static_cast<int>(size)) == 1) return true;
  unsigned long code = ERR_get_error();
  char text[256] = "secure random source failed";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  *error = text;
  return false;
}

}  // namespace

core::Result<std::string> Generate() { return internal::GenerateWith(OpenSslRandom); }

std::string Hash(std::string_view token) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  unsigned int length = 0;
  EVP_Digest(token.data(), token.size(), digest.data(), &length, EVP_sha256(), nullptr);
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
  token += Base64UrlNoPadding(bytes.data(), bytes.size());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

}  // namespace internal
}  // namespace velkor::tokens
