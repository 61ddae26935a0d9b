/*
 * Keeps the server's session-cookie secret and uses it to seal and open cookie values.
 * LoadOrCreate first stats the key file. Only when the file is absent does it draw 32 random bytes
 * and publish them with CreateKeyFile. In every case it then reads the file back with ReadKeyFile,
 * so that all processes share whichever key ended up in place. Seal and Open both derive their
 * check from Mac, which feeds the length-prefixed name, value, bound user and decimal issue time
 * to HMAC-SHA256 under the key.
 */
#include "internal/auth/session.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "internal/pkg/core/encoding.hpp"
#include "internal/pkg/core/line_writer.hpp"
#include "internal/pkg/core/random.hpp"

namespace velkor::auth {
namespace {

// Builds the message from errno at call time, so it must run before anything else can change
// errno.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Turns a failure of the random source into an exception, as Generate has no Result to carry it;
// LoadOrCreate calls this too, so a failure there throws rather than returning Fail.
std::string RandomBytes(std::size_t size) {
  auto bytes = core::RandomBytes(size);
  if (!bytes) throw std::runtime_error("session key: " + bytes.error().Message());
  return std::move(*bytes);
}

// Each field goes in with its length in front, so that no two different
// (name, value, user) triples share one MAC input.
void AppendField(std::string& out, std::string_view field) {
  // The length goes out as eight big-endian bytes: "alice" becomes 00 00 00 00 00 00 00 05
  // followed by its five characters, so name "ab" with value "c" and name "a" with value "bc" give
  // different inputs.
  std::uint64_t n = field.size();
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  out.append(field);
}

// Closes the descriptor when the holder leaves scope, so every early return in the file helpers
// closes it; -1, from a failed open or mkstemp, is skipped.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

core::Result<std::string> ReadKeyFile(const std::string& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return core::Fail(Errno("read session key " + path));
  std::string bytes;
  char buffer[256];
  for (;;) {
    ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried; a zero-length read marks end of file, and the
    // whole file becomes the key.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(Errno("read session key " + path));
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  // A file of 32 or more bytes is accepted as it stands; a shorter one is wiped from memory and
  // refused, and LoadOrCreate leaves it on disk because the file exists.
  if (bytes.size() < kSessionKeyBytes) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return core::Fail("session key " + path + " holds fewer than 32 bytes");
  }
  return bytes;
}

// Writes the key to a private temporary file beside `path` and links it into
// place: the key file appears complete or not at all, and an existing one is
// never replaced (link fails with EEXIST).
core::Result<void> CreateKeyFile(const std::string& path, const std::string& key) {
  // mkstemp replaces the six X in place, so temp then holds the real name, in the same directory
  // as path, where link can reach it.
  std::string temp = path + ".XXXXXX";
  Fd file{::mkstemp(temp.data())};
  if (file.fd < 0) return core::Fail(Errno("create session key " + path));
  // Removes the temporary name on every return, success included: after a successful link the key
  // stays reachable under path, and after a failure no partial file is left behind.
  struct Unlink {
    const std::string& name;
    ~Unlink() { ::unlink(name.c_str()); }
  } unlink_temp{temp};
  // fchmod runs before any key byte is written, and fsync makes the bytes durable before path
  // points at them.
  if (::fchmod(file.fd, 0600) != 0 || !core::WriteAll(file.fd, key) || ::fsync(file.fd) != 0) {
    return core::Fail(Errno("write session key " + path));
  }
  // On EEXIST another process linked its key first; this call still succeeds, and LoadOrCreate
  // then reads that other key.
  if (::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    return core::Fail(Errno("create session key " + path));
  }
  return {};
}

}  // namespace

// The constructor is public as well as used by the factories, so the length rule is enforced here;
// FromBytes with fewer than 32 bytes throws.
SessionKey::SessionKey(std::string bytes) : bytes_(std::move(bytes)) {
  if (bytes_.size() < kSessionKeyBytes) {
    throw std::invalid_argument("session key shorter than 32 bytes");
  }
}

SessionKey::~SessionKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// stat tells a missing file (ENOENT: create it) from any other failure, such as a permission
// error, which is returned without touching the file.
core::Result<std::shared_ptr<const SessionKey>> SessionKey::LoadOrCreate(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return core::Fail(Errno("read session key " + path));
    std::string key = RandomBytes(kSessionKeyBytes);
    auto created = CreateKeyFile(path, key);
    OPENSSL_cleanse(key.data(), key.size());
    if (!created) return core::Fail(created.error());
  }
  // Read back what is in place: when another process won the race to create
  // the file, its key is the one to share.
  auto bytes = ReadKeyFile(path);
  if (!bytes) return core::Fail(bytes.error());
  return std::make_shared<const SessionKey>(std::move(*bytes));
}

std::shared_ptr<const SessionKey> SessionKey::Generate() {
  return std::make_shared<const SessionKey>(RandomBytes(kSessionKeyBytes));
}

std::shared_ptr<const SessionKey> SessionKey::FromBytes(std::string bytes) {
  return std::make_shared<const SessionKey>(std::move(bytes));
}

std::string SessionKey::Mac(std::string_view name, std::string_view value,
                            std::string_view bound_user, std::string_view issued) const {
  std::string input;
  AppendField(input, name);
  AppendField(input, value);
  AppendField(input, bound_user);
  AppendField(input, issued);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // With SHA-256 the MAC is 32 bytes, which become 43 characters of unpadded URL-safe Base64 in
  // the cookie.
  HMAC(EVP_sha256(), bytes_.data(), static_cast<int>(bytes_.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &length);
  return std::string(reinterpret_cast<const char*>(mac), length);
}

std::string SessionKey::Seal(std::string_view name, std::string_view value,
                             std::string_view bound_user, Clock::time_point issued) const {
  // The issue time is cut to whole seconds and spelled by std::to_string, which is the same text
  // Open passes back to Mac.
  const std::string time = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(issued.time_since_epoch()).count());
  return core::Base64UrlEncode(value, false) + "." + time + "." +
         core::Base64UrlEncode(Mac(name, value, bound_user, time), false);
}

std::optional<std::string> SessionKey::Open(std::string_view name, std::string_view cookie_value,
                                            std::string_view bound_user,
                                            Clock::time_point now) const {
  // The value lies before the first dot, the time between the first two dots, and the MAC after
  // the second.
  auto first = cookie_value.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = cookie_value.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view time = cookie_value.substr(first + 1, second - first - 1);
  // Plain decimal digits only, so that one issue time has one spelling.
  std::int64_t issued_seconds = 0;
  auto [end, ec] = std::from_chars(time.data(), time.data() + time.size(), issued_seconds);
  if (time.empty() || ec != std::errc() || end != time.data() + time.size() ||
      (time.size() > 1 && time.front() == '0')) {
    return std::nullopt;
  }
  auto value = core::Base64UrlDecode(cookie_value.substr(0, first));
  auto mac = core::Base64UrlDecode(cookie_value.substr(second + 1));
  if (!value || !mac) return std::nullopt;
  // The MAC is recomputed over the time text as received, and CRYPTO_memcmp compares it in a time
  // that does not depend on where the bytes differ.
  std::string expected = Mac(name, *value, bound_user, time);
  if (mac->size() != expected.size() ||
      CRYPTO_memcmp(mac->data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  const auto now_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Example: issued at 1700000000 and opened at 1700086400 gives age 86400, still accepted, while
  // one second later is refused; opened at 1699999700 gives -300, accepted, and -301 is refused.
  const auto age = now_seconds - issued_seconds;
  if (age > kSessionLifetime.count() || age < -kSessionClockSkew.count()) return std::nullopt;
  return value;
}

}  // namespace velkor::auth
