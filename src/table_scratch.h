// Large buffers of doubles kept by the process between calls. A genome is
// built one chromosome (one .Call) at a time, and each needs the same row
// buffer and correlation table of tens of megabytes: allocating them afresh
// makes the system map and zero every page again (about half a million page
// faults for a genome of 10^5 markers), which costs more than filling them.
// The R side releases what is kept once a whole genome is done. No R in here.
#pragma once

#include <cstddef>
#include <memory>

namespace quorvex {

// Room for at least size() doubles, contents unspecified; goes back to the
// pool when destroyed.
class Scratch {
 public:
  Scratch() = default;
  explicit Scratch(std::size_t n);
  Scratch(Scratch&& other) noexcept;
  Scratch& operator=(Scratch&& other) noexcept;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch();

  double* data() { return data_.get(); }
  const double* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  double& operator[](std::size_t i) { return data_[i]; }
  const double& operator[](std::size_t i) const { return data_[i]; }

 private:
  std::unique_ptr<double[]> data_;
  std::size_t size_ = 0;
};

// Frees every buffer the pool keeps.
void release_scratch();

// Doubles the pool keeps now, for tests.
std::size_t kept_scratch();

}  // namespace quorvex
