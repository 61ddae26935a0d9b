/*
 * Appends log records to one file and rotates it by size. Write holds mu_ and opens the file
 * lazily on its first call. When a write would pass max_size_, the file is closed, renamed to a
 * UTC-stamped backup beside it and replaced by a new file with the old mode. Each first open and
 * each rotation calls RequestMill, which sets a flag under mill_mu_ and starts the single
 * background thread if needed; that thread runs MillOnce to delete surplus and too-old backups and
 * gzip the rest. The destructor stops and joins that thread before closing the file.
 */
#include "internal/pkg/zlog/rotating_file.hpp"

#include <cctz/time_zone.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace velkor::zlog {
namespace {

using Clock = std::chrono::system_clock;
constexpr std::string_view kGzSuffix = ".gz";
// The stamp puts dashes for colons and three millisecond digits, e.g. 2006-01-02T15-04-05.000;
// MillOnce parses backup names with this same format, so both sides must change together.
constexpr std::string_view kBackupTimeFormat = "%Y-%m-%dT%H-%M-%E3S";

std::string Errno(std::string_view what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

std::string DirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Writes src gzipped to dst (same mode and, when possible, owner), then
// removes src. On failure dst is removed and src kept.
bool CompressFile(const std::string& src, const std::string& dst) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return false;
  struct stat st;
  if (::fstat(in.fd, &st) != 0) return false;
  const int out_fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out_fd < 0) return false;
  ::fchmod(out_fd, st.st_mode & 07777);
  if (::fchown(out_fd, st.st_uid, st.st_gid) != 0) {
    // Keeping the owner needs privileges we may not have; the mode is kept.
  }
  // Once gzdopen succeeds, gzclose closes out_fd; only this failure path closes it by hand.
  gzFile gz = ::gzdopen(out_fd, "wb");
  if (gz == nullptr) {
    ::close(out_fd);
    ::unlink(dst.c_str());
    return false;
  }
  bool ok = true;
  std::vector<char> buf(1 << 16);
  while (true) {
    const ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (::gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  if (::gzclose(gz) != Z_OK) ok = false;
  if (!ok) {
    ::unlink(dst.c_str());
    return false;
  }
  // src is removed only after dst is complete; if this unlink fails, both files remain and false
  // is returned.
  return ::unlink(src.c_str()) == 0;
}

// Cut to milliseconds so %E3S prints exactly three digits, and always in UTC, so the fixed-width
// names sort in time order.
std::string FormatBackupTime(Clock::time_point t) {
  return cctz::format(std::string(kBackupTimeFormat),
                      std::chrono::time_point_cast<std::chrono::milliseconds>(t),
                      cctz::utc_time_zone());
}

}  // namespace

// Creates each prefix that ends before a '/', then dir itself: "/var/log/velkor" tries "/var",
// "/var/log", "/var/log/velkor". EEXIST is accepted even for a plain file, so the final stat
// rejects a last component that is not a directory.
core::Result<void> MakeDirs(const std::string& dir) {
  if (dir.empty()) return core::Fail("mkdir : no such file or directory");
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    const std::string partial = dir.substr(0, pos);
    if (partial.empty() || partial == "/") continue;
    if (::mkdir(partial.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return core::Fail(Errno("mkdir", partial));
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return core::Fail(Errno("mkdir", dir));
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return core::Fail(Errno("mkdir", dir));
  }
  return {};
}

// prefix_ and extension_ split the base name at its last dot: "/d/app.log" gives "app-" and
// ".log", and "/d/app" gives "app-" and "". The lambdas read path_, which is declared and so
// initialized first.
RotatingFile::RotatingFile(std::string path, std::uint64_t max_size, int max_backups,
                           std::chrono::hours max_age)
    : path_(std::move(path)),
      dir_(DirOf(path_)),
      prefix_([this] {
        const std::string base = BaseOf(path_);
        const auto dot = base.rfind('.');
        return (dot == std::string::npos ? base : base.substr(0, dot)) + "-";
      }()),
      extension_([this] {
        const std::string base = BaseOf(path_);
        const auto dot = base.rfind('.');
        return dot == std::string::npos ? std::string() : base.substr(dot);
      }()),
      max_size_(max_size),
      max_backups_(max_backups),
      max_age_(max_age) {}

// stopping_ is set under mill_mu_ so MillLoop's wait cannot miss it; a request already pending
// still gets its pass before the thread exits.
RotatingFile::~RotatingFile() {
  {
    std::lock_guard lock(mill_mu_);
    stopping_ = true;
  }
  mill_cv_.notify_all();
  if (mill_thread_.joinable()) mill_thread_.join();
  Close();
}

// An oversized write is refused before any open or rotation, leaving the file as it was. A write
// reaching exactly max_size_ fits: 40 + 40 with a limit of 80 does not rotate.
core::Result<void> RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (data.size() > max_size_) {
    return core::Fail(
        fmt::format("write length {} exceeds maximum file size {}", data.size(), max_size_));
  }
  if (fd_ < 0) {
    if (auto opened = OpenExistingOrNew(data.size()); !opened) return opened;
  } else if (size_ + data.size() > max_size_) {
    if (auto rotated = Rotate(); !rotated) return rotated;
  }
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      size_ += done;
      return core::Fail(Errno("write", path_));
    }
    done += static_cast<size_t>(n);
  }
  size_ += done;
  return {};
}

// Rotates before the first write if the existing file plus write_len would pass the limit, e.g. 91
// + 40 > 100.
core::Result<void> RotatingFile::OpenExistingOrNew(std::size_t write_len) {
  RequestMill();
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return core::Fail(Errno("stat", path_));
  }
  if (static_cast<std::uint64_t>(st.st_size) + write_len > max_size_) return Rotate();
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNew();  // a file we cannot append to is set aside
  fd_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
  return {};
}

// Any file still at path_ is renamed to a backup, and the new file takes its permission bits and,
// when allowed, its owner; with no such file the mode is 0600.
core::Result<void> RotatingFile::OpenNew() {
  if (auto made = MakeDirs(dir_); !made) {
    return core::Fail(
        core::Error::WithPrefix("can't make directories for new logfile: ", made.error()));
  }
  mode_t mode = 0600;
  struct stat st;
  const bool existed = ::stat(path_.c_str(), &st) == 0;
  if (existed) {
    mode = st.st_mode & 07777;
    const std::string backup = BackupName();
    if (::rename(path_.c_str(), backup.c_str()) != 0) {
      return core::Fail(Errno("can't rename log file", path_));
    }
  }
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return core::Fail(Errno("can't open new logfile", path_));
  ::fchmod(fd, mode);  // not narrowed by the umask
  if (existed && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
    // Keeping the owner needs privileges we may not have; the mode is kept.
  }
  fd_ = fd;
  size_ = 0;
  return {};
}

// Closing first leaves no descriptor on the file being renamed; the mill is requested after the
// rename, whatever OpenNew returns, so its pass sees the new backup.
core::Result<void> RotatingFile::Rotate() {
  Close();
  auto opened = OpenNew();
  RequestMill();
  return opened;
}

void RotatingFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string RotatingFile::BackupName() const {
  // Two rotations within one millisecond must not overwrite each other.
  auto t = Clock::now();
  while (true) {
    std::string name = fmt::format("{}/{}{}{}", dir_, prefix_, FormatBackupTime(t), extension_);
    if (!Exists(name) && !Exists(name + std::string(kGzSuffix))) return name;
    t += std::chrono::milliseconds(1);
  }
}

// The thread starts once and stays joinable, so later calls only set the flag; several requests
// during one pass coalesce into a single further pass.
void RotatingFile::RequestMill() {
  std::lock_guard lock(mill_mu_);
  mill_requested_ = true;
  if (!mill_thread_.joinable()) mill_thread_ = std::thread([this] { MillLoop(); });
  mill_cv_.notify_all();
}

void RotatingFile::WaitIdle() {
  std::unique_lock lock(mill_mu_);
  mill_cv_.wait(lock, [this] { return !mill_requested_ && !mill_busy_; });
}

// The lock is dropped during MillOnce so RequestMill and WaitIdle are not held up by file work; a
// request arriving meanwhile sets the flag again and gets another pass.
void RotatingFile::MillLoop() {
  std::unique_lock lock(mill_mu_);
  while (true) {
    mill_cv_.wait(lock, [this] { return mill_requested_ || stopping_; });
    if (!mill_requested_) return;  // stopping, nothing pending
    mill_requested_ = false;
    mill_busy_ = true;
    lock.unlock();
    MillOnce();
    lock.lock();
    mill_busy_ = false;
    mill_cv_.notify_all();
  }
}

void RotatingFile::MillOnce() {
  struct Backup {
    std::chrono::system_clock::time_point time;
    std::string name;
    bool compressed;
  };
  std::vector<Backup> backups;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(dir_.c_str()), ::closedir);
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir.get())) {
      std::string_view name = entry->d_name;
      // Only names shaped prefix_ + stamp + extension_, optionally + ".gz", whose stamp parses are
      // counted; "app-notatime.log", "other.log" and the live "app.log" are left alone.
      if (!name.starts_with(prefix_)) continue;
      const bool compressed = name.ends_with(extension_ + std::string(kGzSuffix));
      if (!compressed && !name.ends_with(extension_)) continue;
      const size_t fixed_len =
          prefix_.size() + extension_.size() + (compressed ? kGzSuffix.size() : 0);
      if (name.size() <= fixed_len) continue;
      const size_t stamp_len = name.size() - fixed_len;
      const std::string stamp(name.substr(prefix_.size(), stamp_len));
      std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds> when;
      if (!cctz::parse(std::string(kBackupTimeFormat), stamp, cctz::utc_time_zone(), &when)) {
        continue;
      }
      backups.push_back({when, std::string(name), compressed});
    }
  }
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time > b.time; });

  std::vector<std::string> remove;
  std::vector<Backup> kept;
  // Counts backups by name without .gz, so a plain file and its .gz share one place. Going newest
  // first, each distinct name beyond max_backups_ (the fourth on, with 3) is removed, as is any
  // backup older than max_age_; a limit of zero or less turns that check off.
  std::set<std::string> preserved;
  const auto cutoff = Clock::now() - max_age_;
  for (const Backup& b : backups) {
    std::string base = b.name;
    if (b.compressed) base.resize(base.size() - kGzSuffix.size());
    preserved.insert(base);
    const bool too_many = max_backups_ > 0 && static_cast<int>(preserved.size()) > max_backups_;
    const bool too_old = max_age_.count() > 0 && b.time < cutoff;
    if (too_many || too_old) {
      remove.push_back(b.name);
    } else {
      kept.push_back(b);
    }
  }
  // Compression runs after deletion and only on survivors; a failed compression leaves the plain
  // file for the next pass.
  for (const std::string& name : remove) ::unlink((dir_ + "/" + name).c_str());
  for (const Backup& b : kept) {
    if (b.compressed) continue;
    const std::string src = dir_ + "/" + b.name;
    CompressFile(src, src + std::string(kGzSuffix));
  }
}

}  // namespace velkor::zlog
