// Splitting long loops over threads, and asking the caller whether to go on.
// No R in here: the numerical core runs its loops through parallel_for and
// hands it a Poll, which the R side implements (poll_r.h).
#pragma once

#include <cstddef>
#include <functional>

namespace quorvex {

// Asked by long loops, on the calling thread only, whether to go on.
class Poll {
 public:
  virtual ~Poll() = default;
  // Called about every 0.1 s with the fraction of the work done; throws to
  // abandon the work.
  virtual void check(double done) = 0;
};

// A Poll that never stops anything, for callers that cannot be interrupted.
class NoPoll final : public Poll {
 public:
  void check(double) override {}
};

// Maps one stage's fraction done onto its span [from, to] of the whole
// call's, so that one progress bar moves forward through the stages.
class SpanPoll final : public Poll {
 public:
  SpanPoll(Poll& whole, double from, double to) : whole_(whole), from_(from), to_(to) {}
  void check(double done) override { whole_.check(from_ + (to_ - from_) * done); }

 private:
  Poll& whole_;
  double from_;
  double to_;
};

// What this CPU runs, asked once per process: the builds that dispatch on
// it ask here, so that one answer holds for every kernel.
bool cpu_has_avx2();
bool cpu_has_avx2_fma();
bool cpu_has_avx512f();

// The most threads parallel_for ever runs: four per core the machine reports
// (one if it reports none). Beyond that, threads only cost memory and
// switching; a request for a million would otherwise start as many as the
// system grants.
int max_threads();

// The threads parallel_for runs for n items in chunks of `grain` when asked
// for `threads`: at least one, no more than there are chunks to share, and
// no more than max_threads().
int planned_threads(std::ptrdiff_t n, int threads, std::ptrdiff_t grain);

// While one of these is alive, parallel_for keeps its helper threads from
// one loop to the next instead of starting and joining them for each; they
// stop when the last one goes. For stages of many short loops. The kept
// threads belong to the thread that opened the scope: threads that run
// stages at once (parallel_tasks) each keep their own.
class KeepThreads {
 public:
  KeepThreads();
  ~KeepThreads();
  KeepThreads(const KeepThreads&) = delete;
  KeepThreads& operator=(const KeepThreads&) = delete;
};

// Runs work(begin, end) over consecutive chunks of at most `grain` items that
// cover [0, n) exactly once, on up to `threads` threads, the calling thread
// included. Which thread runs a chunk varies from run to run, so work must
// write only what its own chunk owns; then results do not depend on the
// thread count. The calling thread calls poll.check() between its chunks and
// while it waits for the others, about every 0.1 s. When work or the poll
// throws, no new chunk starts, the running ones finish, and the first
// exception is rethrown once every thread has joined.
void parallel_for(std::ptrdiff_t n, int threads, std::ptrdiff_t grain, Poll& poll,
                  const std::function<void(std::ptrdiff_t, std::ptrdiff_t)>& work);

// Runs work(k, task_poll) once for each task k in [0, n) on up to `lanes`
// threads started for the call, taking the tasks in increasing k; each task
// runs its own loops (parallel_for) on threads of its own. Before a task
// runs, prepare(k) is called on the calling thread, in increasing k and at
// most 2 * lanes tasks ahead of those finished, for what only that thread
// may do (talk to R). Meanwhile the calling thread polls `poll` about every
// 0.1 s with the fraction of tasks finished; task_poll throws once the run
// has stopped. When a task, prepare or the poll throws, no new task starts,
// the running ones are abandoned at their next poll, and the first
// exception is rethrown once every thread has joined. A task must write only
// what its k owns: which lane ran it varies from run to run. A loop a task
// runs on its lane's thread takes at least `threads` / lanes threads, and
// once no task is left to start, the tasks still running share the threads
// of the lanes gone idle, from their next loop on: the last tasks do not run
// on a few threads while the others wait.
void parallel_tasks(std::ptrdiff_t n, int lanes, int threads, Poll& poll,
                    const std::function<void(std::ptrdiff_t)>& prepare,
                    const std::function<void(std::ptrdiff_t, Poll&)>& work);

}  // namespace quorvex
