#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "core/error.hpp"

namespace pebblet {

// A mutex over a value that breaks for good when a holder leaves by an exception: the guarded
// value may be half-updated then, so every later attempt fails with the lock's message instead
// of using it.
template <class T>
class PoisonLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
      owner_->mutex_.unlock();
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonLock;
    explicit Guard(PoisonLock* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}

    PoisonLock* owner_;
    int exceptions_;
  };

  PoisonLock(std::string poisoned_message, T value)
      : message_(std::move(poisoned_message)), value_(std::move(value)) {}
  PoisonLock(const PoisonLock&) = delete;
  PoisonLock& operator=(const PoisonLock&) = delete;

  // A broken lock fails with a Plain error carrying its fixed message ("cfg lock poisoned", ...).
  Result<Guard> lock() {
    mutex_.lock();
    if (poisoned_.load(std::memory_order_acquire)) {
      mutex_.unlock();
      return fail(QuilloError::plain(message_));
    }
    return Guard(this);
  }

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::string message_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace pebblet
