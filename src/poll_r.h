// The R side of Poll: user interrupts and a progress bar, for long loops
// started from an entry. Use only on R's main thread.
#pragma once

#include <chrono>

#include "parallel.h"

namespace quorvex {

class RPoll final : public Poll {
 public:
  // With show_progress, a bar appears once the work looks like it will take
  // more than about two seconds.
  explicit RPoll(bool show_progress);
  RPoll(const RPoll&) = delete;
  RPoll& operator=(const RPoll&) = delete;
  ~RPoll() override;

  // Throws quorvex::interrupted when the user has asked R to stop.
  void check(double done) override;
  // The work is done: a bar on screen is drawn full.
  void finish();

 private:
  void draw(double done);
  bool show_progress_;
  bool shown_ = false;
  int drawn_percent_ = -1;
  std::chrono::steady_clock::time_point start_;
};

// True when the user has asked R to stop; consumes the request. Never jumps.
bool interrupt_pending();

}  // namespace quorvex
