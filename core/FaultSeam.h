#pragma once
// TFaultSeam: a test-only switch that makes one operation of a layer fail as if the system had
// failed it, so tests can fail the N-th file or database operation of a pass and check that
// the next pass recovers. A layer asks Hit() before each of its operations; after Arm(n, code)
// the n-th of them (counting from 0) gets code, once, and every other call gets 0. Nothing in
// the program arms a seam: a disarmed one costs one atomic load per operation.
//
// Any thread; the count covers every thread of the process, so a test arms it only while the
// threads it watches are the ones doing that layer's work.
#include <atomic>
#include <cstdint>

namespace varnel {

class TFaultSeam {
 public:
  constexpr TFaultSeam() = default;
  TFaultSeam(const TFaultSeam&) = delete;
  TFaultSeam& operator=(const TFaultSeam&) = delete;

  // Test-only. The n-th operation from now (0: the next one) fails with code (not 0).
  void Arm(int64_t n, int code) {
    armed_.store(false, std::memory_order_relaxed);
    target_.store(n, std::memory_order_relaxed);
    code_.store(code, std::memory_order_relaxed);
    calls_.store(0, std::memory_order_relaxed);
    fired_.store(false, std::memory_order_relaxed);
    armed_.store(true, std::memory_order_release);
  }
  void Disarm() { armed_.store(false, std::memory_order_release); }
  // Whether the armed failure happened.
  bool Fired() const { return fired_.load(std::memory_order_acquire); }
  // Operations seen since Arm (while armed).
  int64_t Calls() const { return calls_.load(std::memory_order_acquire); }

  // The layer's side: the code this operation is to fail with, 0 to go on.
  int Hit() {
    // Acquire pairs with Arm's release, so an armed seam's target and code are seen.
    if (!armed_.load(std::memory_order_acquire)) return 0;
    return Counted();
  }

 private:
  int Counted() {
    if (calls_.fetch_add(1, std::memory_order_acq_rel) != target_.load(std::memory_order_relaxed))
      return 0;
    fired_.store(true, std::memory_order_release);
    return code_.load(std::memory_order_relaxed);
  }

  std::atomic<bool> armed_{false};
  std::atomic<bool> fired_{false};
  std::atomic<int> code_{0};
  std::atomic<int64_t> target_{0};
  std::atomic<int64_t> calls_{0};
};

}  // namespace varnel
