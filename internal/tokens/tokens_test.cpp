/*
 * Tests token making, hashing and the display prefix: Generate's format and uniqueness over many
 * draws, GenerateWith fed fixed bytes to pin the exact encoding and a failing source to pin the
 * error text, Hash against fixed digests, and DisplayPrefix on tokens longer than, equal to and
 * shorter than fifteen characters.
 */
#include "internal/tokens/tokens.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace velkor::tokens {
namespace {

TEST(Generate, HasTheTokenFormat) {
  // 32 bytes are 256 bits and 43 unpadded characters of six bits carry 258, so the body has
  // exactly 43 characters and no "=".
  const std::regex format("^vk_mcp_[A-Za-z0-9_-]{43}$");
  for (int i = 0; i < 200; ++i) {
    auto token = Generate();
    ASSERT_TRUE(token) << token.error().Message();
    EXPECT_EQ(token->size(), kTokenLength);
    EXPECT_TRUE(std::regex_match(*token, format)) << *token;
  }
}

// A thousand draws of 256 random bits each; a repeat by chance is practically impossible.
TEST(Generate, TokensAreUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto token = Generate();
    ASSERT_TRUE(token);
    EXPECT_TRUE(seen.insert(*token).second) << "repeated " << *token;
  }
}

TEST(Generate, EncodesTheRandomBytesAsUnpaddedBase64Url) {
  // Bytes 0 to 31 give one exact expected text, which pins the alphabet, the bit order and the
  // missing padding.
  auto token = internal::GenerateWith([](unsigned char* out, std::size_t size, std::string*) {
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(i);
    return true;
  });
  ASSERT_TRUE(token);
  // base64url(00 01 02 ... 1f) without its padding "=".
  EXPECT_EQ(*token, "vk_mcp_AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");

  // 256 one bits fill 42 whole six-bit groups, each giving "_"; the last 4 bits, topped up with
  // two zero bits, make 111100, which is 60, giving "8".
  auto high = internal::GenerateWith([](unsigned char* out, std::size_t size, std::string*) {
    for (std::size_t i = 0; i < size; ++i) out[i] = 0xff;
    return true;
  });
  ASSERT_TRUE(high);
  // All-ones bytes hit the alphabet's last letter, "_" (the standard "/").
  EXPECT_EQ(*high, "vk_mcp_" + std::string(42, '_') + "8");
}

TEST(Generate, ReportsAFailingRandomSource) {
  auto token = internal::GenerateWith([](unsigned char*, std::size_t, std::string* error) {
    *error = "entropy pool empty";
    return false;
  });
  ASSERT_FALSE(token);
  // The source's own text comes back after the "generate token: " prefix.
  EXPECT_EQ(token.error().Message(), "generate token: entropy pool empty");
}

// The cases include the empty input and a 56-byte input whose padding spills into a second 64-byte
// block.
TEST(Hash, IsTheStandardSha256InLowerCaseHex) {
  struct Case {
    const char* name;
    std::string input;
    const char* digest;
  } cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"token", "vk_mcp_AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
       "5c8d731e1b3d29f922cfe8fde01f6a9eabab02c9c28cfacc357f6afdee950ee0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hash(c.input), c.digest);
  }
}

TEST(DisplayPrefix, IsTheFirstFifteenCharacters) {
  struct Case {
    const char* name;
    std::string token;
    std::string prefix;
  } cases[] = {
      {"token", "vk_mcp_AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "vk_mcp_AAECAwQF"},
      {"exactly fifteen", "vk_mcp_12345678", "vk_mcp_12345678"},
      {"shorter", "vk_mcp_", "vk_mcp_"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // substr clamps to the text's length, so a shorter or empty token comes back whole.
    EXPECT_EQ(DisplayPrefix(c.token), c.prefix);
  }
  auto token = Generate();
  ASSERT_TRUE(token);
  EXPECT_EQ(DisplayPrefix(*token), token->substr(0, 15));
}

}  // namespace
}  // namespace velkor::tokens
