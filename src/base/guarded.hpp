#pragma once

// A value behind a mutex that remembers a failure: when an exception leaves a scope while the value is
// locked, the value may be half-updated, so the Guarded becomes poisoned and every later locker is told.

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <utility>

namespace tolva::base {

enum class LockFailure { Poisoned, WouldBlock };

template <class T>
class Guarded {
 public:
  template <class... A>
  explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    Lock& operator=(Lock&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        lock_ = std::move(other.lock_);
        exceptions_at_entry_ = other.exceptions_at_entry_;
      }
      return *this;
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() { release(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // Unlocks early; the Lock is empty afterwards.
    void unlock() { release(); }

   private:
    friend class Guarded;
    Lock(Guarded* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

    void release() {
      if (owner_ == nullptr) return;
      // More exceptions in flight than when the lock was taken: one is escaping through this scope.
      if (std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
      owner_ = nullptr;
      if (lock_.owns_lock()) lock_.unlock();
    }

    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  // Waits for the lock. Poisoned when poisoned (the mutex is unlocked again before answering).
  std::expected<Lock, LockFailure> lock() {
    std::unique_lock<std::mutex> held(mutex_);
    if (is_poisoned()) return std::unexpected(LockFailure::Poisoned);
    return Lock(this, std::move(held));
  }

  // Waits for the lock. When poisoned, clears the mark while holding the lock and answers Poisoned: the
  // caller reports the failure once, and the next locker gets the value.
  std::expected<Lock, LockFailure> lock_clearing_poison() {
    std::unique_lock<std::mutex> held(mutex_);
    if (poisoned_.exchange(false, std::memory_order_acq_rel)) return std::unexpected(LockFailure::Poisoned);
    return Lock(this, std::move(held));
  }

  // WouldBlock when held elsewhere; Poisoned when poisoned.
  std::expected<Lock, LockFailure> try_lock() {
    std::unique_lock<std::mutex> held(mutex_, std::try_to_lock);
    if (!held.owns_lock()) return std::unexpected(LockFailure::WouldBlock);
    if (is_poisoned()) return std::unexpected(LockFailure::Poisoned);
    return Lock(this, std::move(held));
  }

  // For recovery paths that are allowed to look at a possibly half-updated value.
  Lock lock_ignoring_poison() { return Lock(this, std::unique_lock<std::mutex>(mutex_)); }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

  // For a recovery path that has repaired the value.
  void clear_poison() { poisoned_.store(false, std::memory_order_release); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace tolva::base
