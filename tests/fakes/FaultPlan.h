#pragma once

#include <cstdint>

namespace kalmora::testing {

// Which call of a sweep fails: the n-th (from 1), or, persistent, that one and every later one.
// n = 0 fails nothing. Sweeps arm n = 1, 2, ... until Fired() stays 0.
class FaultPlan {
 public:
  void Arm(std::uint64_t nth, bool persistent) {
    nth_ = nth;
    persistent_ = persistent;
    calls_ = 0;
    fired_ = 0;
  }
  // Counts one call; true when it is to fail.
  bool Next() {
    ++calls_;
    if (nth_ == 0 || !(calls_ == nth_ || (persistent_ && calls_ > nth_))) return false;
    ++fired_;
    return true;
  }
  std::uint64_t Calls() const { return calls_; }
  std::uint64_t Fired() const { return fired_; }

 private:
  std::uint64_t nth_ = 0;
  bool persistent_ = false;
  std::uint64_t calls_ = 0;
  std::uint64_t fired_ = 0;
};

}  // namespace kalmora::testing
