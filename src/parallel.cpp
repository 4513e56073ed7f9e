// Chunks are handed out from one atomic counter, so a thread that finishes
// early takes the next chunk and uneven rows (one triangle of a matrix) still
// balance. Only the calling thread polls: the poll may talk to R, and R may
// be used from its main thread only.
#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace quorvex {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollEvery = std::chrono::milliseconds(100);

struct Shared {
  std::atomic<std::ptrdiff_t> next{0};
  std::atomic<std::ptrdiff_t> done{0};
  std::atomic<int> running{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable finished;
  std::exception_ptr error;

  // Called by a helper thread as it leaves, so that the caller stops waiting
  // at once rather than at its next poll.
  void leave() {
    std::lock_guard<std::mutex> lock(mutex);
    --running;
    finished.notify_one();
  }

  void fail(std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!error) error = e;
    stop = true;
  }
};

}  // namespace

bool cpu_has_avx2() {
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

bool cpu_has_avx2_fma() {
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
#else
  return false;
#endif
}

bool cpu_has_avx512f() {
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("avx512f");
  return has;
#else
  return false;
#endif
}

int max_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return 4 * static_cast<int>(std::max(cores, 1u));
}

int planned_threads(std::ptrdiff_t n, int threads, std::ptrdiff_t grain) {
  if (n <= 0) return 1;
  grain = std::max<std::ptrdiff_t>(grain, 1);
  const std::ptrdiff_t chunks = (n - 1) / grain + 1;
  const std::ptrdiff_t wanted = std::min<std::ptrdiff_t>(std::max(threads, 1), chunks);
  return static_cast<int>(std::min<std::ptrdiff_t>(wanted, max_threads()));
}

void parallel_for(std::ptrdiff_t n, int threads, std::ptrdiff_t grain, Poll& poll,
                  const std::function<void(std::ptrdiff_t, std::ptrdiff_t)>& work) {
  if (n <= 0) return;
  const std::ptrdiff_t helpers = planned_threads(n, threads, grain) - 1;
  grain = std::max<std::ptrdiff_t>(grain, 1);

  Shared shared;
  Clock::time_point last_poll = Clock::now();
  auto poll_if_due = [&]() {
    const Clock::time_point now = Clock::now();
    if (now - last_poll < kPollEvery) return;
    last_poll = now;
    try {
      poll.check(static_cast<double>(shared.done.load()) / static_cast<double>(n));
    } catch (...) {
      shared.fail(std::current_exception());
    }
  };
  auto run_chunks = [&](bool caller) {
    while (!shared.stop) {
      const std::ptrdiff_t begin = shared.next.fetch_add(grain);
      if (begin >= n) break;
      const std::ptrdiff_t end = std::min(begin + grain, n);
      try {
        work(begin, end);
      } catch (...) {
        shared.fail(std::current_exception());
        break;
      }
      shared.done += end - begin;
      if (caller) poll_if_due();
    }
  };

  std::vector<std::thread> pool;
  pool.reserve(static_cast<std::size_t>(helpers));
  for (std::ptrdiff_t t = 0; t < helpers; ++t) {
    try {
      ++shared.running;
      pool.emplace_back([&]() {
        run_chunks(false);
        shared.leave();
      });
    } catch (const std::system_error&) {
      // No more threads to be had: the ones running share the work.
      --shared.running;
      break;
    }
  }
  run_chunks(true);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(shared.mutex);
      if (shared.finished.wait_for(lock, kPollEvery, [&]() { return shared.running == 0; }))
        break;
    }
    poll_if_due();
  }
  for (std::thread& t : pool) t.join();
  if (shared.error) std::rethrow_exception(shared.error);
}

}  // namespace quorvex
