/*
 * Implements TokenUses, which keeps the latest use of each token in a map guarded by mu_. Record
 * updates the map and starts the writer thread on first use. Run waits until there are unwritten
 * uses, keeps rounds at least a period apart, and calls WriteRound. WriteRound takes the unwritten
 * uses, writes them with the lock released, then marks failed ones unwritten again. Stop sets
 * stopping_ and joins the thread, and Run does one last round before it exits.
 */
#include "internal/biz/token_uses.hpp"

#include <utility>
#include <vector>

namespace velkor::biz {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A written use is forgotten this long after it was recorded: by then every
// read of the store that began before its write has ended.
constexpr auto kRemembered = std::chrono::seconds(60);

}  // namespace

TokenUses::TokenUses(Write write, Report report, std::chrono::milliseconds period)
    : write_(std::move(write)), report_(std::move(report)), period_(period) {}

TokenUses::~TokenUses() { Stop(); }

void TokenUses::Record(const core::UUID& id, const core::Time& at) {
  const SteadyClock::time_point now = SteadyClock::now();
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    auto [it, added] = uses_.try_emplace(id);
    Use& use = it->second;
    // An older `at` that arrives late never moves the time back, but it still refreshes
    // `recorded`.
    if (added || use.at < at) use.at = at;
    use.recorded = now;
    // unwritten_ counts entries with written false, so only the change from 0 to 1 needs to wake
    // the writer.
    if (added || use.written) {
      use.written = false;
      wake = unwritten_++ == 0;
    }
    if (!writer_.joinable() && !stopping_) writer_ = std::thread(&TokenUses::Run, this);
  }
  if (wake) wake_.notify_one();
}

std::optional<core::Time> TokenUses::Latest(const core::UUID& id) const {
  std::lock_guard lock(mu_);
  auto it = uses_.find(id);
  if (it == uses_.end()) return std::nullopt;
  return it->second.at;
}

void TokenUses::Stop() {
  std::call_once(stop_once_, [this] {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
  });
}

void TokenUses::Run() {
  std::unique_lock lock(mu_);
  // Rounds are a period apart, so each token is written at most once per
  // period; the first use after a quiet period is written at once.
  SteadyClock::time_point last_round = SteadyClock::now() - period_;
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || unwritten_ > 0; });
    if (stopping_) break;
    // Returns true only on stop. Otherwise the deadline has passed, and uses recorded during the
    // wait join this round.
    if (wake_.wait_until(lock, last_round + period_, [this] { return stopping_; })) break;
    WriteRound(lock);
    last_round = SteadyClock::now();
  }
  // After Stop, this flushes the uses still unwritten.
  WriteRound(lock);
}

void TokenUses::WriteRound(std::unique_lock<std::mutex>& lock) {
  const SteadyClock::time_point now = SteadyClock::now();
  std::vector<std::pair<core::UUID, core::Time>> batch;
  batch.reserve(unwritten_);
  for (auto it = uses_.begin(); it != uses_.end();) {
    Use& use = it->second;
    if (!use.written) {
      batch.emplace_back(it->first, use.at);
      use.written = true;
    } else if (now - use.recorded > kRemembered) {
      it = uses_.erase(it);
      continue;
    }
    ++it;
  }
  unwritten_ = 0;
  if (batch.empty()) return;

  // Released so that Record and Latest never wait on the store.
  lock.unlock();
  std::vector<core::UUID> retry;
  for (const auto& [id, at] : batch) {
    auto written = write_(id, at);
    if (written) continue;
    report_(written.error(), id);
    if (!written.error().Is(core::ErrorKind::kNotFound)) retry.push_back(id);
  }
  lock.lock();
  for (const core::UUID& id : retry) {
    auto it = uses_.find(id);
    // A use recorded during the writes has already been counted again.
    if (it == uses_.end() || !it->second.written) continue;
    it->second.written = false;
    ++unwritten_;
  }
}

}  // namespace velkor::biz
