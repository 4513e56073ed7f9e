// quorvex_parallel_probe(n, threads, grain, pause_ms, progress): an unexported
// entry that lets the tests see parallel_for and RPoll at work from R. Each
// chunk writes the positions it owns (value = position + 1) after pausing,
// so a test can check that every position is written exactly once for any
// thread count, and can interrupt a call that runs for a while.
// quorvex_parallel_nested_probe(n, threads, fail_at) runs a loop inside each
// chunk of a loop (the inner ones cannot have the kept threads, which the
// outer one holds), and throws from position fail_at (1-based; 0 never), so
// that tests can see the threads kept between loops survive both.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"
#include "parallel.h"
#include "poll_r.h"

extern "C" SEXP quorvex_parallel_probe(SEXP n, SEXP threads, SEXP grain, SEXP pause_ms,
                                       SEXP progress) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    const int length = quorvex::as_int(call, n);
    const int nthreads = quorvex::as_int(call, threads);
    const int chunk = quorvex::as_int(call, grain);
    const int pause = quorvex::as_int(call, pause_ms);
    const bool show = quorvex::as_int(call, progress) != 0;
    if (length > 10000000) throw std::invalid_argument("n must be at most 1e7");
    quorvex::NumericVector out = quorvex::new_vector(call, length);
    double* v = out.data();
    quorvex::RPoll poll(show);
    const quorvex::KeepThreads keep;
    quorvex::parallel_for(length, nthreads, chunk, poll,
                          [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
                            for (std::ptrdiff_t i = begin; i < end; ++i) v[i] += i + 1;
                          });
    return out.sexp();
  });
}

// quorvex_thread_plan(n, threads, grain): the number of threads parallel_for
// runs for that work, and the most it ever runs, so that tests can see the
// caps without starting the threads.
extern "C" SEXP quorvex_thread_plan(SEXP n, SEXP threads, SEXP grain) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    const int length = quorvex::as_int(call, n);
    const int nthreads = quorvex::as_int(call, threads);
    const int chunk = quorvex::as_int(call, grain);
    quorvex::NumericVector out = quorvex::new_vector(call, 2);
    out.at(0) = quorvex::planned_threads(length, nthreads, chunk);
    out.at(1) = quorvex::max_threads();
    return out.sexp();
  });
}

extern "C" SEXP quorvex_parallel_nested_probe(SEXP n, SEXP threads, SEXP fail_at) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    constexpr int inner = 8;
    const int length = quorvex::as_int(call, n);
    const int nthreads = quorvex::as_int(call, threads);
    const int fail = quorvex::as_int(call, fail_at);
    if (length < 0 || length > 100000) throw std::invalid_argument("n must be in [0, 1e5]");
    quorvex::NumericVector out = quorvex::new_vector(call, static_cast<R_xlen_t>(length) * inner);
    double* v = out.data();
    quorvex::NoPoll quiet;
    quorvex::RPoll poll(false);
    const quorvex::KeepThreads keep;
    quorvex::parallel_for(length, nthreads, 1, poll, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
      for (std::ptrdiff_t i = begin; i < end; ++i) {
        if (i + 1 == fail) throw std::runtime_error("position " + std::to_string(fail) + " failed");
        quorvex::parallel_for(inner, nthreads, 1, quiet, [&](std::ptrdiff_t b, std::ptrdiff_t e) {
          for (std::ptrdiff_t k = b; k < e; ++k) v[i * inner + k] += static_cast<double>(i * inner + k + 1);
        });
      }
    });
    return out.sexp();
  });
}

// quorvex_parallel_tasks_probe(n, lanes, threads, fail_at): runs n tasks
// through parallel_tasks, each a loop of 8 positions on `threads` threads
// kept for the task, and gives for each task its positions (k * 8 + i + 1,
// added once each), then the order each was prepared in (1-based) and, per
// task, 1 when prepare had run before it and no more than 2 * lanes tasks
// were prepared beyond those finished. Task fail_at (1-based; 0 never)
// throws, so that tests can see the error come back and the lanes stop.
extern "C" SEXP quorvex_parallel_tasks_probe(SEXP n, SEXP lanes, SEXP threads, SEXP fail_at) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    constexpr int inner = 8;
    const int length = quorvex::as_int(call, n);
    const int nlanes = quorvex::as_int(call, lanes);
    const int nthreads = quorvex::as_int(call, threads);
    const int fail = quorvex::as_int(call, fail_at);
    if (length < 0 || length > 10000) throw std::invalid_argument("n must be in [0, 1e4]");
    quorvex::NumericVector out =
        quorvex::new_vector(call, static_cast<R_xlen_t>(length) * (inner + 2));
    double* v = out.data();
    double* order = v + static_cast<std::ptrdiff_t>(length) * inner;
    double* fine = order + length;
    std::vector<char> prepared(static_cast<std::size_t>(length), 0);
    std::atomic<int> finished{0};
    int count = 0;
    bool ahead_ok = true;
    quorvex::RPoll poll(false);
    quorvex::parallel_tasks(
        length, nlanes, nlanes * nthreads, poll,
        [&](std::ptrdiff_t k) {
          order[k] = ++count;
          if (count - finished.load() > 2 * std::max(nlanes, 1)) ahead_ok = false;
          prepared[k] = 1;
        },
        [&](std::ptrdiff_t k, quorvex::Poll& task_poll) {
          if (k + 1 == fail) throw std::runtime_error("task " + std::to_string(fail) + " failed");
          fine[k] = prepared[k] == 1 ? 1 : 0;
          const quorvex::KeepThreads keep;
          for (int round = 0; round < 2; ++round) {
            quorvex::parallel_for(inner, nthreads, 1, task_poll, [&](std::ptrdiff_t b, std::ptrdiff_t e) {
              for (std::ptrdiff_t i = b; i < e; ++i) {
                v[k * inner + i] += round == 0 ? static_cast<double>(k * inner + i + 1) : 0.0;
              }
            });
          }
          ++finished;
        });
    if (!ahead_ok) {
      for (int k = 0; k < length; ++k) fine[k] = 0;
    }
    return out.sexp();
  });
}
