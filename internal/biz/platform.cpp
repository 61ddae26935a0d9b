#include "internal/biz/platform.hpp"

#include <utility>

namespace velkor::biz {

lzcapi::Metadata ActingMetadata(const ActingUser& user) {
  lzcapi::Metadata metadata{{kUserIDMetadata, user.user_id}};
  if (user.role) metadata.emplace_back(kUserRoleMetadata, *user.role);
  if (!user.ticket.empty()) metadata.emplace_back(kUserTicketMetadata, user.ticket);
  return metadata;
}

core::Result<PlatformOperation> PlatformOperation::Open(const core::Context& parent,
                                                        std::chrono::milliseconds limit,
                                                        ActingUser user,
                                                        const lzcapi::Options& platform) {
  core::Context ctx = parent.WithTimeout(limit);
  auto gateway = lzcapi::Gateway::Connect(ctx, platform);
  if (!gateway) return core::Fail(gateway.error());
  return PlatformOperation(std::move(ctx), std::move(user), std::move(*gateway));
}

PlatformOperation::PlatformOperation(core::Context ctx, ActingUser user,
                                     std::unique_ptr<lzcapi::Gateway> gateway)
    : ctx_(std::move(ctx)),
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
