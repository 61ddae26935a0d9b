/*
 * Checks SessionKey from end to end: sealed values open again, altered, misplaced or expired
 * cookies are refused, and LoadOrCreate creates a key file and reuses it. Keys come from KeyOf or
 * from files in a per-test temporary directory. Lifetimes are tested with explicit issue and open
 * times rather than the real clock.
 */
#include "internal/auth/session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/pkg/core/encoding.hpp"
#include "internal/pkg/core/test_util.hpp"

namespace velkor::auth {
namespace {

namespace fs = std::filesystem;

// Thirty-two copies of one character meet the length rule; different characters give different
// keys, which the "sealed by another key" case relies on.
std::shared_ptr<const SessionKey> KeyOf(char fill) {
  return SessionKey::FromBytes(std::string(32, fill));
}

TEST(SessionKey, OpensWhatItSealed) {
  auto key = KeyOf('k');
  struct Case {
    const char* name;
    std::string value;
    std::string bound;
  } cases[] = {
      {"plain id", "alice", ""},
      {"role bound to user", "ADMIN", "alice"},
      {"characters a cookie cannot hold", "a b;c,\"d\"=\xe7\x94\xa8", ""},
      {"empty value", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty value seals to a cookie that starts with ".", as its Base64 is empty; Open still
    // finds both dots and returns the empty string.
    std::string sealed = key->Seal("user_id", c.value, c.bound);
    // The cookie value keeps to the URL-safe alphabet, digits and two ".".
    EXPECT_EQ(sealed.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
              std::string::npos)
        << sealed;
    auto opened = key->Open("user_id", sealed, c.bound);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, c.value);
  }
}

TEST(SessionKey, RefusesAlteredOrMisplacedCookies) {
  auto key = KeyOf('k');
  const std::string alice_id = key->Seal("user_id", "alice");
  const std::string alice_role = key->Seal("user_role", "ADMIN", "alice");
  // Takes everything after the first dot, both the issue time and the MAC, so the first case puts
  // another value in front of alice's time and MAC.
  const std::string mac = alice_id.substr(alice_id.find('.') + 1);
  std::string flipped_mac = alice_id;
  flipped_mac.back() = flipped_mac.back() == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    const char* cookie;
    std::string value;
    std::string bound;
  } cases[] = {
      {"value swapped, MAC kept", "user_id", core::Base64UrlEncode("bob", false) + "." + mac, ""},
      {"MAC altered", "user_id", flipped_mac, ""},
      {"MAC cut short", "user_id", alice_id.substr(0, alice_id.size() - 4), ""},
      {"no MAC", "user_id", "alice", ""},
      {"empty MAC", "user_id", core::Base64UrlEncode("alice", false) + ".", ""},
      {"sealed by another key", "user_id", KeyOf('x')->Seal("user_id", "alice"), ""},
      {"role moved to another user's session", "user_role", alice_role, "bob"},
      {"role cookie without its user", "user_role", alice_role, ""},
      {"id cookie presented as role", "user_role", alice_id, "alice"},
      {"role cookie presented as id", "user_id", alice_role, ""},
      {"not Base64", "user_id", "al!ce.AAAA", ""},
      {"empty", "user_id", "", ""},
  };
  // Each cookie must fail at some step of Open. For example, the role cookie opened with bound
  // user "bob" gets a MAC recomputed over "bob" instead of "alice".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(key->Open(c.cookie, c.value, c.bound).has_value());
  }
}

TEST(SessionKey, RefusesSealsOutsideTheirLifetime) {
  using namespace std::chrono_literals;
  auto key = KeyOf('k');
  // The cases open the seal at this time plus an age, so an age of exactly kSessionLifetime (86400
  // s) is accepted and one second more is not.
  const auto issued = SessionKey::Clock::time_point(1700000000s);
  const std::string sealed = key->Seal("user_id", "alice", {}, issued);
  struct Case {
    const char* name;
    SessionKey::Clock::duration age;
    bool accepted;
  } cases[] = {
      {"fresh", 0s, true},
      {"at the end of the lifetime", kSessionLifetime, true},
      {"a second too old", kSessionLifetime + 1s, false},
      {"a year old", 24h * 365, false},
      {"issued a little in the future", -kSessionClockSkew, true},
      {"issued far in the future", -kSessionClockSkew - 1s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(key->Open("user_id", sealed, {}, issued + c.age).has_value(), c.accepted);
  }

  // The issue time is under the MAC: a cookie made younger is refused.
  const std::string prefix = sealed.substr(0, sealed.find('.') + 1);
  // Keeps the last dot with the MAC, so prefix + time + mac again forms a three-part cookie.
  const std::string mac = sealed.substr(sealed.rfind('.'));
  // Claims issue time 1700086400 under the old MAC; opened at 1700172800 its age is 86400, which
  // passes the time check, so only the MAC can refuse it.
  const std::string younger = prefix + std::to_string(1700000000 + 86400) + mac;
  EXPECT_FALSE(key->Open("user_id", younger, {}, issued + 2 * kSessionLifetime).has_value());
  // One spelling of the time only.
  EXPECT_FALSE(key->Open("user_id", prefix + "01700000000" + mac, {}, issued).has_value());
  // The leading-zero spelling is refused by the spelling check, and the plus sign by from_chars,
  // which does not accept one.
  EXPECT_FALSE(key->Open("user_id", prefix + "+1700000000" + mac, {}, issued).has_value());
}

class SessionKeyFile : public ::testing::Test {
 protected:
  // A fresh directory for each test, so LoadOrCreate always starts without a key file.
  core::testing::TempDir dir_{"velkor-auth-key"};
};

TEST_F(SessionKeyFile, IsCreatedPrivateAndReusedAfterRestart) {
  const std::string path = (dir_ / "session.key").string();
  auto first = SessionKey::LoadOrCreate(path);
  ASSERT_TRUE(first) << first.error().Message();

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The key file must be readable and writable by its owner only, and hold exactly 32 bytes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // Nothing but the key is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.Path()), fs::directory_iterator()), 1);

  std::string sealed = (*first)->Seal("user_id", "alice");
  // The file now exists, so this call only reads it; the second key opening the first key's seal
  // shows they hold the same bytes, and the unchanged size shows nothing was rewritten.
  auto second = SessionKey::LoadOrCreate(path);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ((*second)->Open("user_id", sealed), "alice");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
}

TEST_F(SessionKeyFile, TwoKeyFilesDiffer) {
  auto a = SessionKey::LoadOrCreate((dir_ / "a.key").string());
  auto b = SessionKey::LoadOrCreate((dir_ / "b.key").string());
  ASSERT_TRUE(a && b);
  // Separate files get independent random keys, so one key cannot open the other's seal.
  EXPECT_FALSE((*b)->Open("user_id", (*a)->Seal("user_id", "alice")).has_value());
}

TEST_F(SessionKeyFile, RefusesShortOrUnreadableFiles) {
  const std::string short_path = (dir_ / "short.key").string();
  // Ten bytes: stat finds the file, so no key is created, and ReadKeyFile refuses it as short.
  std::ofstream(short_path) << "only ten b";
  auto short_key = SessionKey::LoadOrCreate(short_path);
  ASSERT_FALSE(short_key);
  EXPECT_NE(short_key.error().Message().find("fewer than 32 bytes"), std::string::npos);
  // The short file is left alone, not replaced by a new key.
  EXPECT_EQ(fs::file_size(short_path), 10u);

  // The parent directories do not exist, so stat reports ENOENT and the mkstemp that follows
  // fails.
  auto missing_dir = SessionKey::LoadOrCreate((dir_ / "no" / "such" / "session.key").string());
  EXPECT_FALSE(missing_dir);
}

}  // namespace
}  // namespace velkor::auth
