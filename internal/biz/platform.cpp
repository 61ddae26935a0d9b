/*
 * Counts slots for platform operations with a mutex and a condition variable, and runs each
 * platform operation as one held slot, one connection and one derived context. A Slot's destructor
 * or move-assignment calls Release, which lowers the count and wakes one waiter. TryAcquire
 * refuses whenever a caller of Acquire is waiting, so waiters get freed slots first. Open takes
 * the slot before it connects, so a refused admission never opens a connection, and every later
 * call reuses the operation's context and metadata.
 */
#include "internal/biz/platform.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace velkor::biz {

// Gives back the slot held here before taking the other's. Skipping self-assignment keeps a slot
// from being released while it is still held.
PlatformAdmission::Slot& PlatformAdmission::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (owner_ != nullptr) owner_->Release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

// A moved-from slot has a null owner, so each slot is given back exactly once, by its last holder.
PlatformAdmission::Slot::~Slot() {
  if (owner_ != nullptr) owner_->Release();
}

// A capacity of zero or less becomes 1, so at least one operation can always run.
PlatformAdmission::PlatformAdmission(int capacity) : capacity_(std::max(1, capacity)) {}

core::Result<PlatformAdmission::Slot> PlatformAdmission::TryAcquire() {
  std::lock_guard lock(mu_);
  // A freed slot goes to a waiting execution first, so a stream of requests
  // cannot keep the scheduler out.
  if (in_flight_ >= capacity_ || waiting_ > 0) {
    return core::Fail(fmt::format("too many platform operations in flight (limit {})", capacity_),
                      core::ErrorKind::kUnavailable);
  }
  ++in_flight_;
  return Slot(this);
}

core::Result<PlatformAdmission::Slot> PlatformAdmission::Acquire(const core::Context& ctx) {
  // A cancellation wakes the wait; the callback takes the lock so that it
  // cannot slip in between the check and the sleep.
  auto on_cancel = ctx.OnCancel([this] {
    { std::lock_guard lock(mu_); }
    freed_.notify_all();
  });
  const auto deadline = ctx.Deadline();
  std::unique_lock lock(mu_);
  // Counted before the loop, so TryAcquire refuses for as long as this caller waits, even at
  // moments when a slot is free.
  ++waiting_;
  for (;;) {
    // Checked before the context's error, so a slot that is free when the context has just ended
    // is still taken.
    if (in_flight_ < capacity_) break;
    if (auto err = ctx.Err()) {
      --waiting_;
      // The slot this waiter may have been woken for goes to the next one.
      if (in_flight_ < capacity_) freed_.notify_one();
      return core::Fail(*err);
    }
    // wait_until returns by the deadline at the latest, and the loop then checks the slot and the
    // context again. Without a deadline, only a Release, the cancel callback or a spurious wakeup
    // ends the wait.
    if (deadline) {
      freed_.wait_until(lock, *deadline);
    } else {
      freed_.wait(lock);
    }
  }
  --waiting_;
  ++in_flight_;
  return Slot(this);
}

int PlatformAdmission::InFlight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

int PlatformAdmission::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

// Notifies after unlocking. One slot came free, so one waiter is woken.
void PlatformAdmission::Release() {
  {
    std::lock_guard lock(mu_);
    --in_flight_;
  }
  freed_.notify_one();
}

// A function-local static is built once on first use and lives until the process ends, so it
// outlives every slot it hands out.
PlatformAdmission& ProcessPlatformAdmission() {
  static PlatformAdmission admission(kMaxPlatformOperations);
  return admission;
}

// ActingUser("alice", "", "") gives id "alice", then role "", and no ticket: a present role is
// sent even when empty, while an empty ticket is dropped.
lzcapi::Metadata ActingMetadata(const ActingUser& user) {
  lzcapi::Metadata metadata{{kUserIDMetadata, user.user_id}};
  if (user.role) metadata.emplace_back(kUserRoleMetadata, *user.role);
  if (!user.ticket.empty()) metadata.emplace_back(kUserTicketMetadata, user.ticket);
  return metadata;
}

core::Result<PlatformOperation> PlatformOperation::Open(const core::Context& parent,
                                                        std::chrono::milliseconds limit,
                                                        ActingUser user,
                                                        const lzcapi::Options& platform,
                                                        Admission admission) {
  // The limit starts here and covers the wait for a slot, the connection and every later call,
  // because this context is stored in the operation.
  core::Context ctx = parent.WithTimeout(limit);
  PlatformAdmission& slots =
      admission.slots != nullptr ? *admission.slots : ProcessPlatformAdmission();
  auto slot = admission.wait ? slots.Acquire(ctx) : slots.TryAcquire();
  if (!slot) return core::Fail(slot.error());
  auto gateway = lzcapi::Gateway::Connect(ctx, platform);
  // On a failed connection the slot goes out of scope here, so it is given back before Open
  // returns.
  if (!gateway) return core::Fail(gateway.error());
  return PlatformOperation(std::move(*slot), std::move(ctx), std::move(user), std::move(*gateway));
}

// metadata_ is built from user_, which works only because user_ is declared before metadata_.
// Members are destroyed in reverse order, so gateway_ closes before slot_ is given back.
PlatformOperation::PlatformOperation(PlatformAdmission::Slot slot, core::Context ctx,
                                     ActingUser user, std::unique_ptr<lzcapi::Gateway> gateway)
    : slot_(std::move(slot)),
      ctx_(std::move(ctx)),
      user_(std::move(user)),
      metadata_(ActingMetadata(user_)),
      gateway_(std::move(gateway)) {}

PlatformOperation::PlatformOperation(PlatformOperation&&) noexcept = default;
PlatformOperation& PlatformOperation::operator=(PlatformOperation&&) noexcept = default;
PlatformOperation::~PlatformOperation() = default;

core::Result<std::vector<lzcapi::AppInfo>> PlatformOperation::QueryApplication(
    const std::vector<std::string>& app_ids) const {
  return gateway_->QueryApplication(ctx_, metadata_, app_ids);
}

core::Result<void> PlatformOperation::Resume(const std::string& app_id) const {
  return gateway_->Resume(ctx_, metadata_, app_id, user_.user_id);
}

core::Result<void> PlatformOperation::Pause(const std::string& app_id) const {
  return gateway_->Pause(ctx_, metadata_, app_id, user_.user_id);
}

core::Result<lzcapi::UserInfo> PlatformOperation::QueryUserInfo() const {
  return gateway_->QueryUserInfo(ctx_, metadata_, user_.user_id);
}

}  // namespace velkor::biz
