// Chunks are handed out from one atomic counter, so a thread that finishes
// early takes the next chunk and uneven rows (one triangle of a matrix) still
// balance. Only the calling thread polls: the poll may talk to R, and R may
// be used from its main thread only.
//
// Inside a KeepThreads scope the helper threads are kept from one loop to
// the next: a chromosome's table is built in a few dozen loops (two per block
// of rows, more for the table), and starting and joining fifteen threads for
// each cost milliseconds apiece on a loaded machine, as much as a block's
// reading. They stop when the last scope closes: a thread that lives on keeps
// the memory its allocator holds for it (a permutation run's helpers held
// twice the memory of the run itself), and a thread that exits gives it back.
// Scopes and kept threads belong to the thread that opened the scope, so
// that chromosomes built at once (parallel_tasks) each keep their own
// helpers instead of starting fresh ones for every loop while another holds
// the only set. A loop outside a scope, or asked for while its thread's kept
// threads are busy (from a chunk of its own), starts threads of its own; so
// does a child forked from a process whose threads it does not have.
#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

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

namespace {

// The chunks of one loop and what its threads share.
class Loop {
 public:
  Loop(std::ptrdiff_t n, std::ptrdiff_t grain, Poll& poll,
       const std::function<void(std::ptrdiff_t, std::ptrdiff_t)>& work)
      : n_(n), grain_(grain), poll_(poll), work_(work), last_poll_(Clock::now()) {}

  // Takes chunks until none is left or the loop has stopped; the calling
  // thread polls between its chunks.
  void run_chunks(bool caller) {
    while (!shared.stop) {
      const std::ptrdiff_t begin = shared.next.fetch_add(grain_);
      if (begin >= n_) break;
      const std::ptrdiff_t end = std::min(begin + grain_, n_);
      try {
        work_(begin, end);
      } catch (...) {
        shared.fail(std::current_exception());
        break;
      }
      shared.done += end - begin;
      if (caller) poll_if_due();
    }
  }

  void poll_if_due() {
    const Clock::time_point now = Clock::now();
    if (now - last_poll_ < kPollEvery) return;
    last_poll_ = now;
    try {
      poll_.check(static_cast<double>(shared.done.load()) / static_cast<double>(n_));
    } catch (...) {
      shared.fail(std::current_exception());
    }
  }

  Shared shared;

 private:
  std::ptrdiff_t n_;
  std::ptrdiff_t grain_;
  Poll& poll_;
  const std::function<void(std::ptrdiff_t, std::ptrdiff_t)>& work_;
  Clock::time_point last_poll_;
};

// Threads started for one loop alone and joined at its end.
void run_on_new_threads(Loop& loop, std::ptrdiff_t helpers) {
  Shared& shared = loop.shared;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(helpers));
  for (std::ptrdiff_t t = 0; t < helpers; ++t) {
    try {
      ++shared.running;
      threads.emplace_back([&]() {
        loop.run_chunks(false);
        shared.leave();
      });
    } catch (const std::system_error&) {
      // No more threads to be had: the ones running share the work.
      --shared.running;
      break;
    }
  }
  loop.run_chunks(true);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(shared.mutex);
      if (shared.finished.wait_for(lock, kPollEvery, [&]() { return shared.running == 0; }))
        break;
    }
    loop.poll_if_due();
  }
  for (std::thread& t : threads) t.join();
}

long process_id() {
#ifdef _WIN32
  return 0;
#else
  return static_cast<long>(::getpid());
#endif
}

// Helper threads that wait between loops. One loop at a time: the caller
// that holds `busy` posts it, up to `wanted` helpers join it, and the caller
// closes it (no more joins) once every chunk is handed out, then waits for
// the helpers that joined to leave.
class Pool {
 public:
  Pool() : pid_(process_id()) {}

  // Stops the helpers and waits for them, once no loop runs on them; only in
  // the process that started them. The next loop starts new ones.
  void stop() {
    if (pid_ != process_id()) return;
    bool expected = false;
    while (!busy_.compare_exchange_weak(expected, true)) {
      expected = false;
      std::this_thread::yield();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = false;
    }
    busy_ = false;
  }

  bool owned_here() const { return pid_ == process_id(); }

  // Runs the loop on the calling thread and up to `helpers` kept threads;
  // false, having run nothing, when the pool is in use.
  bool run(Loop& loop, std::ptrdiff_t helpers) {
    bool expected = false;
    if (!busy_.compare_exchange_strong(expected, true)) return false;
    struct Release {
      std::atomic<bool>& busy;
      ~Release() { busy = false; }
    } release{busy_};
    grow(helpers);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      loop_ = &loop;
      wanted_ = std::min<std::ptrdiff_t>(helpers, static_cast<std::ptrdiff_t>(threads_.size()));
      joined_ = 0;
      ++generation_;
    }
    wake_.notify_all();
    loop.run_chunks(true);
    std::unique_lock<std::mutex> lock(mutex_);
    // Every chunk is handed out: a helper that wakes only now has nothing to
    // do, and must not see this loop, which ends with this call.
    wanted_ = 0;
    while (!finished_.wait_for(lock, kPollEvery, [&]() { return running_ == 0; })) {
      lock.unlock();
      loop.poll_if_due();
      lock.lock();
    }
    loop_ = nullptr;
    return true;
  }

 private:
  // Starts kept threads until there are `count` (fewer if the system
  // refuses more: the ones there share the work).
  void grow(std::ptrdiff_t count) {
    while (static_cast<std::ptrdiff_t>(threads_.size()) < count) {
      try {
        threads_.emplace_back([this]() { serve(); });
      } catch (const std::system_error&) {
        return;
      }
    }
  }

  void serve() {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&]() { return quit_ || (generation_ != seen && joined_ < wanted_); });
      if (quit_) return;
      seen = generation_;
      ++joined_;
      ++running_;
      Loop* loop = loop_;
      lock.unlock();
      loop->run_chunks(false);
      lock.lock();
      if (--running_ == 0) finished_.notify_one();
    }
  }

  long pid_;
  std::atomic<bool> busy_{false};
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  Loop* loop_ = nullptr;
  std::uint64_t generation_ = 0;
  std::ptrdiff_t wanted_ = 0;
  std::ptrdiff_t joined_ = 0;
  std::ptrdiff_t running_ = 0;
  bool quit_ = false;
};

// Each thread's pool, made when its first scope opens and deleted when its
// last closes. Every pool made is listed, so that the helpers of any still
// open are stopped before the library's code goes away. A forked child
// inherits the forking thread's pointer but none of the threads: it leaves
// that pool as it is (still listed, where the leak checker sees it) and
// makes its own.
std::mutex pools_mutex;
std::vector<Pool*> pools;
thread_local Pool* own_pool = nullptr;
// Scopes this thread has open (KeepThreads); its pool serves loops only
// inside one.
thread_local int own_scopes = 0;

Pool* current_pool() {
  if (own_pool != nullptr && !own_pool->owned_here()) own_pool = nullptr;
  if (own_pool == nullptr) {
    own_pool = new Pool();
    std::lock_guard<std::mutex> lock(pools_mutex);
    pools.push_back(own_pool);
  }
  return own_pool;
}

struct StopPools {
  ~StopPools() {
    std::lock_guard<std::mutex> lock(pools_mutex);
    for (Pool* p : pools) {
      if (p->owned_here()) p->stop();
    }
  }
} stop_pools;

// On a lane of parallel_tasks, the threads its loops take at the least.
thread_local const std::atomic<int>* lane_share = nullptr;

}  // namespace

KeepThreads::KeepThreads() { ++own_scopes; }

KeepThreads::~KeepThreads() {
  if (--own_scopes > 0 || own_pool == nullptr || !own_pool->owned_here()) return;
  Pool* gone = own_pool;
  own_pool = nullptr;
  gone->stop();
  {
    std::lock_guard<std::mutex> lock(pools_mutex);
    pools.erase(std::remove(pools.begin(), pools.end(), gone), pools.end());
  }
  delete gone;
}

void parallel_for(std::ptrdiff_t n, int threads, std::ptrdiff_t grain, Poll& poll,
                  const std::function<void(std::ptrdiff_t, std::ptrdiff_t)>& work) {
  if (n <= 0) return;
  if (lane_share != nullptr) threads = std::max(threads, lane_share->load());
  const std::ptrdiff_t helpers = planned_threads(n, threads, grain) - 1;
  grain = std::max<std::ptrdiff_t>(grain, 1);
  Loop loop(n, grain, poll, work);
  if (helpers == 0) {
    loop.run_chunks(true);
  } else if (own_scopes == 0 || !current_pool()->run(loop, helpers)) {
    run_on_new_threads(loop, helpers);
  }
  if (loop.shared.error) std::rethrow_exception(loop.shared.error);
}

namespace {

// Asked by a task's loops: throws once the run of tasks has stopped.
class TaskPoll final : public Poll {
 public:
  explicit TaskPoll(const std::atomic<bool>& stop) : stop_(stop) {}
  void check(double) override {
    if (stop_) throw std::runtime_error("the tasks were stopped");
  }

 private:
  const std::atomic<bool>& stop_;
};

}  // namespace

void parallel_tasks(std::ptrdiff_t n, int lanes, int threads, Poll& poll,
                    const std::function<void(std::ptrdiff_t)>& prepare,
                    const std::function<void(std::ptrdiff_t, Poll&)>& work) {
  if (n <= 0) return;
  lanes = std::max(lanes, 1);
  threads = std::max(threads, 1);
  const std::ptrdiff_t ahead = 2 * static_cast<std::ptrdiff_t>(lanes);
  // The threads a lane's loops take, and the tasks running now.
  std::atomic<int> share{std::max(1, threads / lanes)};
  std::atomic<int> busy{0};
  Shared shared;
  TaskPoll task_poll(shared.stop);
  std::condition_variable ready;
  // Under shared.mutex: tasks prepared, and finished.
  std::ptrdiff_t prepared = 0;
  std::ptrdiff_t finished = 0;
  auto fail = [&](std::exception_ptr e) {
    shared.fail(e);
    ready.notify_all();
  };
  auto lane = [&]() {
    lane_share = &share;
    for (;;) {
      const std::ptrdiff_t k = shared.next.fetch_add(1);
      if (k >= n) {
        // Nothing left to start: the running tasks take this lane's threads.
        const int running = std::max(1, busy.load());
        int was = share.load();
        while (was < threads / running && !share.compare_exchange_weak(was, threads / running)) {
        }
        break;
      }
      ++busy;
      {
        std::unique_lock<std::mutex> lock(shared.mutex);
        ready.wait(lock, [&]() { return shared.stop || k < prepared; });
      }
      if (shared.stop) break;
      try {
        work(k, task_poll);
      } catch (...) {
        --busy;
        fail(std::current_exception());
        break;
      }
      --busy;
      std::lock_guard<std::mutex> lock(shared.mutex);
      ++finished;
      shared.finished.notify_one();
    }
    lane_share = nullptr;
    shared.leave();
  };
  const std::ptrdiff_t wanted = std::min<std::ptrdiff_t>(
      {static_cast<std::ptrdiff_t>(lanes), n,
       static_cast<std::ptrdiff_t>(max_threads())});
  std::vector<std::thread> started;
  started.reserve(static_cast<std::size_t>(wanted));
  for (std::ptrdiff_t t = 0; t < wanted; ++t) {
    try {
      ++shared.running;
      started.emplace_back(lane);
    } catch (const std::system_error&) {
      --shared.running;
      break;
    }
  }
  // Without a thread to be had, the caller runs each task as it prepares it.
  const bool alone = started.empty();
  Clock::time_point last_poll = Clock::now();
  for (;;) {
    std::ptrdiff_t have;
    std::ptrdiff_t done;
    {
      std::unique_lock<std::mutex> lock(shared.mutex);
      if (shared.stop || finished == n || (!alone && shared.running == 0)) break;
      have = prepared;
      done = finished;
      if (have == n || have - done >= ahead) {
        shared.finished.wait_for(lock, kPollEvery);
        have = -1;
      }
    }
    if (have >= 0) {
      try {
        prepare(have);
        if (alone) work(have, task_poll);
      } catch (...) {
        fail(std::current_exception());
        break;
      }
      {
        std::lock_guard<std::mutex> lock(shared.mutex);
        ++prepared;
        if (alone) ++finished;
      }
      ready.notify_all();
    }
    const Clock::time_point now = Clock::now();
    if (now - last_poll < kPollEvery) continue;
    last_poll = now;
    {
      std::lock_guard<std::mutex> lock(shared.mutex);
      done = finished;
    }
    try {
      poll.check(static_cast<double>(done) / static_cast<double>(n));
    } catch (...) {
      fail(std::current_exception());
      break;
    }
  }
  for (std::thread& t : started) t.join();
  if (shared.error) std::rethrow_exception(shared.error);
}

}  // namespace quorvex
