// The last uses of MCP tokens, kept in memory and written to the store by a
// writer thread of their own: at most one write per token per period, none
// on the caller's path.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/pkg/core/result.hpp"
#include "internal/pkg/core/time.hpp"
#include "internal/pkg/core/uuid.hpp"

namespace velkor::biz {

/// Records token uses and writes each token's latest one. The first use of a
/// token after a quiet period is written at once (by the writer thread),
/// later ones at most once per period; Stop writes what is left. Every
/// method is safe from any thread.
class TokenUses {
 public:
  /// Writes a token's last use to the store; its error is the caller's to
  /// report (`write` is called from the writer thread, one call at a time).
  using Write = std::function<core::Result<void>(const core::UUID& id, const core::Time& at)>;
  /// Called with a failed write's error and the token (from the writer
  /// thread). A write that found no such token is not tried again; others
  /// are, in the next period, unless a later use came in meanwhile.
  using Report = std::function<void(const core::Error& error, const core::UUID& id)>;

  TokenUses(Write write, Report report, std::chrono::milliseconds period = std::chrono::seconds(1));
  /// Stop().
  ~TokenUses();
  TokenUses(const TokenUses&) = delete;
  TokenUses& operator=(const TokenUses&) = delete;

  /// Records that token `id` was used at `at`; never waits for a write. The
  /// writer thread starts with the first use. After Stop, uses are kept in
  /// memory only.
  void Record(const core::UUID& id, const core::Time& at);
  /// The latest use of `id` recorded lately, written or not; nullopt when
  /// none is known. A stored last use is never later than this.
  std::optional<core::Time> Latest(const core::UUID& id) const;
  /// Writes every use not written yet and stops the writer thread; waits for
  /// a write in progress. Idempotent.
  void Stop();

 private:
  struct Use {
    core::Time at;
    bool written = false;
    std::chrono::steady_clock::time_point recorded;
  };

  void Run();
  // Writes every unwritten use, with `lock` released during the writes.
  void WriteRound(std::unique_lock<std::mutex>& lock);

  const Write write_;
  const Report report_;
  const std::chrono::milliseconds period_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::map<core::UUID, Use> uses_;
  std::size_t unwritten_ = 0;
  bool stopping_ = false;
  std::once_flag stop_once_;
  std::thread writer_;
};

}  // namespace velkor::biz
