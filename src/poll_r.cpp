// R_CheckUserInterrupt jumps straight to R's top level when the user has
// pressed Ctrl-C, which would skip every C++ destructor on the way; run under
// R_ToplevelExec it jumps only to the end of that call, and the interrupt
// becomes an exception instead. The entry boundary hands it back to R as
// R's own interrupt once the C++ frames are gone (frame.cpp).
#include "poll_r.h"

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "failures.h"

namespace quorvex {

namespace {

void check_interrupt(void*) { R_CheckUserInterrupt(); }

constexpr double kShowAfterSeconds = 0.5;
constexpr double kShowIfLongerThanSeconds = 2.0;
constexpr int kBarWidth = 40;

}  // namespace

bool interrupt_pending() { return R_ToplevelExec(check_interrupt, nullptr) == FALSE; }

RPoll::RPoll(bool show_progress)
    : show_progress_(show_progress), start_(std::chrono::steady_clock::now()) {}

RPoll::~RPoll() {
  if (shown_) REprintf("\n");
}

void RPoll::check(double done) {
  if (interrupt_pending()) throw interrupted();
  if (show_progress_) draw(done);
}

void RPoll::finish() {
  if (shown_) draw(1.0);
}

void RPoll::draw(double done) {
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  if (!shown_) {
    const bool long_call = done <= 0 || elapsed / done > kShowIfLongerThanSeconds;
    if (elapsed < kShowAfterSeconds || !long_call) return;
    shown_ = true;
  }
  const int percent = static_cast<int>(done * 100);
  if (percent == drawn_percent_) return;
  drawn_percent_ = percent;
  const int filled = static_cast<int>(done * kBarWidth);
  char bar[kBarWidth + 1];
  for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '=' : ' ';
  bar[kBarWidth] = '\0';
  REprintf("\r  |%s| %3d%%", bar, percent);
}

}  // namespace quorvex
