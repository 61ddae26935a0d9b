/*
 * Implements Context as a tree of shared State nodes: a child holds its parent by shared_ptr, and
 * the parent lists the child by weak_ptr. Cancellation travels downward through Cancel, while
 * IsCancelled and Value walk upward through the parent pointers. A child copies its parent's
 * deadline when derived and may only tighten it, so the stored deadline is already the effective
 * one. Each node's mutex guards its cancelled flag, callbacks and children.
 */
#include "internal/pkg/core/context.hpp"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

namespace velkor::core {

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // effective: min with parent's
  std::string key;
  std::any value;
  bool has_value = false;

  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  // A list, so the iterator OnCancel captures stays valid while other callbacks are added or
  // erased.
  std::list<std::function<void()>> on_cancel;
  // Weak, so a child that no handle holds any more can be freed; Derive prunes the expired
  // entries.
  std::vector<std::weak_ptr<State>> children;

  bool IsCancelled() {
    for (State* s = this; s != nullptr; s = s->parent.get()) {
      std::lock_guard lock(s->mu);
      if (s->cancelled) return true;
    }
    return false;
  }

  void Cancel() {
    std::list<std::function<void()>> callbacks;
    std::vector<std::weak_ptr<State>> children_now;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      callbacks.swap(on_cancel);
      children_now.swap(children);
    }
    cv.notify_all();
    for (auto& fn : callbacks) fn();
    for (auto& weak : children_now) {
      if (auto child = weak.lock()) child->Cancel();
    }
  }
};

namespace {

std::shared_ptr<Context::State> Derive(const std::shared_ptr<Context::State>& parent) {
  auto child = std::make_shared<Context::State>();
  child->parent = parent;
  child->deadline = parent->deadline;
  bool parent_cancelled;
  {
    std::lock_guard lock(parent->mu);
    parent_cancelled = parent->cancelled;
    if (!parent_cancelled) {
      // Pruning on each derive stops the vector from growing with children that are already gone.
      std::erase_if(parent->children, [](auto& w) { return w.expired(); });
      parent->children.push_back(child);
    }
  }
  // Written without the child's lock because no other thread can reach the child yet.
  if (parent_cancelled) child->cancelled = true;
  return child;
}

}  // namespace

Context Context::Background() {
  static const auto root = std::make_shared<State>();
  return Context(root);
}

Context Context::WithCancel() const { return Context(Derive(state_)); }

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto child = Derive(state_);
  // Keeps the earlier one: a parent deadline 20ms away and a request 1h away leave the 20ms
  // deadline.
  if (!child->deadline || deadline < *child->deadline) child->deadline = deadline;
  return Context(child);
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

Context Context::WithValue(std::string key, std::any value) const {
  auto child = Derive(state_);
  child->key = std::move(key);
  child->value = std::move(value);
  child->has_value = true;
  return Context(child);
}

void Context::Cancel() const { state_->Cancel(); }

std::optional<Error> Context::Err() const {
  if (state_->IsCancelled()) return Error("context canceled", ErrorKind::kCanceled);
  if (state_->deadline && Clock::now() >= *state_->deadline) {
    return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
  }
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

const std::any* Context::Value(const std::string& key) const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->has_value && s->key == key) return &s->value;
  }
  return nullptr;
}

bool Context::WaitFor(Clock::duration timeout) const {
  auto until = Clock::now() + timeout;
  // Capped at the deadline because nothing signals the condition variable when a deadline passes;
  // Done then reports the expiry.
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  // Cancellation of an ancestor cascades into this state, so waiting on our
  // own condition variable suffices.
  std::unique_lock lock(state_->mu);
  state_->cv.wait_until(lock, until, [&] { return state_->cancelled; });
  lock.unlock();
  return Done();
}

std::shared_ptr<void> Context::OnCancel(std::function<void()> fn) const {
  std::unique_lock lock(state_->mu);
  if (state_->cancelled) {
    lock.unlock();
    fn();
    // Null because `fn` has already run and there is nothing to unregister.
    return nullptr;
  }
  auto it = state_->on_cancel.insert(state_->on_cancel.end(), std::move(fn));
  std::weak_ptr<State> weak = state_;
  // A null pointer with a deleter: destroying its last copy erases the callback, unless the state
  // is gone or cancelled, when Cancel has already swapped the list out.
  return std::shared_ptr<void>(nullptr, [weak, it](void*) {
    if (auto s = weak.lock()) {
      std::lock_guard guard(s->mu);
      if (!s->cancelled) s->on_cancel.erase(it);
    }
  });
}

}  // namespace velkor::core
