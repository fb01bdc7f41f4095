#pragma once
// How far a long operation has come, written by the thread doing the work and read by the
// window that shows it; plain atomics, so neither side ever waits for the other.
#include <atomic>
#include <cstdint>

namespace tovrin {

class Progress {
public:
    // The whole amount (bytes of a file, rows of a result); 0 while unknown.
    void setTotal(std::uint64_t total) { total_.store(total, std::memory_order_relaxed); }
    void setDone(std::uint64_t done) { done_.store(done, std::memory_order_relaxed); }
    void add(std::uint64_t amount) { done_.fetch_add(amount, std::memory_order_relaxed); }
    void reset() {
        done_.store(0, std::memory_order_relaxed);
        total_.store(0, std::memory_order_relaxed);
    }
    std::uint64_t done() const { return done_.load(std::memory_order_relaxed); }
    std::uint64_t total() const { return total_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> done_{0};
    std::atomic<std::uint64_t> total_{0};
};

} // namespace tovrin
