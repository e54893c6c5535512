#pragma once
// A value with its own mutex: lock() for a scoped hold, get()/set() for a copy
// or an update.
#include <mutex>
#include <utility>

namespace tamsorin {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : v_(std::move(v)) {}

  class Lock {
   public:
    Lock(std::mutex& mu, T& v) : lk_(mu), v_(&v) {}
    T& operator*() { return *v_; }
    T* operator->() { return v_; }

   private:
    std::unique_lock<std::mutex> lk_;
    T* v_;
  };

  Lock lock() { return Lock(mu_, v_); }
  T get() const {
    std::lock_guard lk(mu_);
    return v_;
  }
  void set(T v) {
    std::lock_guard lk(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  T v_{};
};

}  // namespace tamsorin
