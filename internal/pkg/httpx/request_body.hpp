// Request bodies within a ceiling shared by every connection: the bytes a
// body holds are taken from one server-wide budget before they are
// reserved (a declared length up front, a chunked body as it grows) and
// given back when the body goes. A body the budget cannot take is refused
// instead of growing the process. Not for use outside the framework and
// its tests.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace velkor::httpx::internal {

/// A ceiling on bytes held at once, taken and given back from any thread.
class ByteBudget {
 public:
  explicit ByteBudget(std::size_t ceiling) : ceiling_(ceiling) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  /// Takes `n` bytes when they fit under the ceiling; nothing otherwise.
  bool TryTake(std::size_t n) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (n > ceiling_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
  }
  void Give(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t Held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const std::size_t ceiling_;
  std::atomic<std::size_t> held_{0};
};

/// The bytes one body holds of a budget, given back when it goes.
class BodyCharge {
 public:
  BodyCharge() = default;
  explicit BodyCharge(ByteBudget* budget) : budget_(budget) {}
  BodyCharge(BodyCharge&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  BodyCharge& operator=(BodyCharge&& other) noexcept {
    if (this != &other) {
      Release();
      budget_ = std::exchange(other.budget_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~BodyCharge() { Release(); }

  /// Holds `total` bytes in all, taking what is missing; false, holding what
  /// it held, when the budget cannot take it. Without a budget every size
  /// is taken.
  bool RaiseTo(std::size_t total) {
    if (total <= bytes_) return true;
    if (budget_ != nullptr && !budget_->TryTake(total - bytes_)) return false;
    bytes_ = total;
    return true;
  }
  std::size_t Bytes() const { return bytes_; }

 private:
  void Release() {
    if (budget_ != nullptr && bytes_ != 0) budget_->Give(bytes_);
    bytes_ = 0;
  }

  ByteBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

/// A Beast body for requests: the bytes in a std::string whose reserved
/// room is always charged to the budget first. Its reader reserves a
/// declared length whole once it is charged, and grows a chunked body
/// geometrically (up to `limit`), or by what arrived when the budget cannot
/// take the doubling.
struct BudgetedBody {
  struct value_type {
    std::string data;
    BodyCharge charge;
    std::size_t limit = 0;  // the body limit: chunked growth stops at it
    bool refused = false;   // the budget could not take the body
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      ec = {};
      if (length && *length != 0 && !Reserve(static_cast<std::size_t>(*length), true))
        ec = Refusal();
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      std::size_t extra = boost::beast::buffer_bytes(buffers);
      if (!Reserve(body_.data.size() + extra, false)) {
        ec = Refusal();
        return 0;
      }
      for (auto piece : boost::beast::buffers_range_ref(buffers))
        body_.data.append(static_cast<const char*>(piece.data()), piece.size());
      return extra;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    static boost::beast::error_code Refusal() {
      return make_error_code(boost::system::errc::not_enough_memory);
    }

    // Room for `needed` bytes, charged before it is reserved.
    bool Reserve(std::size_t needed, bool exact) {
      std::string& data = body_.data;
      if (needed <= data.capacity()) return true;
      std::size_t target =
          exact ? needed : std::max(needed, std::min(2 * data.capacity(), body_.limit));
      if (!body_.charge.RaiseTo(target) && (target == needed || !body_.charge.RaiseTo(needed))) {
        body_.refused = true;
        return false;
      }
      target = std::max(needed, std::min(target, body_.charge.Bytes()));
      // A fresh string gets exactly the room asked for; growing one in place
      // may round the room up beyond what was charged.
      std::string grown;
      grown.reserve(target);
      grown.append(data);
      data.swap(grown);
      return true;
    }

    value_type& body_;
  };
};

}  // namespace velkor::httpx::internal
