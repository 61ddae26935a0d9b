// Acting on the platform as a user: one platform operation is one connection
// to the system API, its calls with the acting user's metadata, and one time
// limit over both.
//
// Use: Open a PlatformOperation with the caller's context, the operation's
// limit (kListAppsTimeout, kAppActionTimeout, kUserInfoTimeout) and the
// acting user; a failed Open is the connection's error. Make the calls on it;
// each runs under the same limit. Destroying it closes the connection.
//
// Every operation holds one slot of a process-wide admission from Open to its
// end, so that a platform that stops answering ties up a bounded number of
// threads and sockets: request handlers fail at once when no slot is free,
// the scheduler's executions wait for one within their limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/pkg/core/context.hpp"
#include "internal/pkg/core/result.hpp"
#include "internal/pkg/lzcapi/gateway.hpp"

namespace velkor::biz {

/// Time limits of the platform operations (connecting and its calls).
inline constexpr std::chrono::seconds kListAppsTimeout{10};
/// Resuming or pausing one application, a status query before it included.
inline constexpr std::chrono::seconds kAppActionTimeout{30};
inline constexpr std::chrono::seconds kUserInfoTimeout{5};

/// The platform operations in flight at once, over the whole process. Each
/// holds a handler or execution thread and a socket, mostly waiting on the
/// platform's package manager, which works through its own queue: more at
/// once would not go faster. 64 leaves the HTTP worker pool (512 threads)
/// almost whole for the routes that never call the platform, and keeps the
/// platform's sockets a small share of a 1,024-descriptor limit, while a
/// platform that answers in 100 ms still gets hundreds of operations a
/// second through. The scheduler's executions (at most 16 at once) count
/// against it too.
inline constexpr int kMaxPlatformOperations = 64;

/// Metadata keys of the acting user on platform calls.
inline constexpr const char* kUserIDMetadata = "x-hc-user-id";
inline constexpr const char* kUserRoleMetadata = "x-hc-user-role";
inline constexpr const char* kUserTicketMetadata = "x-hc-user-ticket";

/// The user on whose behalf the platform acts.
struct ActingUser {
  /// The REST front and the scheduler act by the user id alone.
  explicit ActingUser(std::string id) : user_id(std::move(id)) {}
  /// MCP callers also send their role, and their ticket when they have one.
  ActingUser(std::string id, std::string role_text, std::string ticket_text)
      : user_id(std::move(id)), role(std::move(role_text)), ticket(std::move(ticket_text)) {}

  std::string user_id;
  /// Sent when present (MCP callers); the REST front and the scheduler send
  /// only the user id.
  std::optional<std::string> role;
  /// The platform ticket of an MCP caller; sent only when not empty.
  std::string ticket;
};

/// "x-hc-user-id", then "x-hc-user-role" and "x-hc-user-ticket" when given.
lzcapi::Metadata ActingMetadata(const ActingUser& user);

/// A fixed number of slots for platform operations. Thread-safe; must
/// outlive the slots it hands out.
class PlatformAdmission {
 public:
  /// One slot, given back when destroyed. Move-only.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept;
    ~Slot();

   private:
    friend class PlatformAdmission;
    explicit Slot(PlatformAdmission* owner) : owner_(owner) {}
    PlatformAdmission* owner_;
  };

  /// `capacity` slots (at least one).
  explicit PlatformAdmission(int capacity);
  PlatformAdmission(const PlatformAdmission&) = delete;
  PlatformAdmission& operator=(const PlatformAdmission&) = delete;

  /// A slot at once; when none is free, or one is promised to a waiter,
  /// "too many platform operations in flight (limit N)" (kUnavailable).
  core::Result<Slot> TryAcquire();
  /// Waits for a slot until `ctx` ends; its error then ("context deadline
  /// exceeded" or "context canceled"). Waiters are served before TryAcquire.
  core::Result<Slot> Acquire(const core::Context& ctx);

  int Capacity() const { return capacity_; }
  /// Slots held now, and callers of Acquire waiting for one.
  int InFlight() const;
  int Waiting() const;

 private:
  void Release();

  const int capacity_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  int in_flight_ = 0;  // guarded by mu_
  int waiting_ = 0;    // guarded by mu_
};

/// The admission of the whole process: kMaxPlatformOperations slots.
PlatformAdmission& ProcessPlatformAdmission();

/// How an operation gets its slot.
struct Admission {
  /// Null: ProcessPlatformAdmission().
  PlatformAdmission* slots = nullptr;
  /// False: fail at once when no slot is free (a request waits for nobody);
  /// true: wait for one within the operation's limit.
  bool wait = false;
};

/// One platform operation as one user. Not copyable; movable. Calls may
/// come from one thread at a time.
class PlatformOperation {
 public:
  /// Takes a slot as `admission` says, then connects, both under `limit`
  /// (counted from now, within `parent`'s own deadline and cancellation).
  /// The error is the admission's or the connection's (Gateway::Connect),
  /// unchanged. The slot is held until the operation is destroyed.
  static core::Result<PlatformOperation> Open(const core::Context& parent,
                                              std::chrono::milliseconds limit, ActingUser user,
                                              const lzcapi::Options& platform = {},
                                              Admission admission = {});

  PlatformOperation(PlatformOperation&&) noexcept;
  PlatformOperation& operator=(PlatformOperation&&) noexcept;
  ~PlatformOperation();

  /// The listed applications (an empty list asks for all of them).
  core::Result<std::vector<lzcapi::AppInfo>> QueryApplication(
      const std::vector<std::string>& app_ids = {}) const;
  /// Resumes or pauses `app_id` for the acting user.
  core::Result<void> Resume(const std::string& app_id) const;
  core::Result<void> Pause(const std::string& app_id) const;
  /// The acting user's own profile.
  core::Result<lzcapi::UserInfo> QueryUserInfo() const;

 private:
  PlatformOperation(PlatformAdmission::Slot slot, core::Context ctx, ActingUser user,
                    std::unique_ptr<lzcapi::Gateway> gateway);

  PlatformAdmission::Slot slot_;  // first: given back after the connection closed
  core::Context ctx_;
  ActingUser user_;
  lzcapi::Metadata metadata_;
  std::unique_ptr<lzcapi::Gateway> gateway_;
};

}  // namespace velkor::biz
