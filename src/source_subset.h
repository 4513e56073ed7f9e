// The individuals a genotype reader serves: all of its file's samples, or a
// chosen few in a chosen order. A reader decodes a row for every sample of
// the file (the formats store them together) and the subset copies out the
// chosen ones, through a buffer of the reading thread's own. No R in here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvex {

class SampleSubset {
 public:
  // chosen: 0-based samples of a file of `samples`, empty for all of them.
  SampleSubset(std::vector<std::int64_t> chosen, std::int64_t samples, const std::string& path)
      : chosen_(std::move(chosen)), samples_(samples) {
    for (std::int64_t i : chosen_) {
      if (i < 0 || i >= samples_) {
        throw std::out_of_range("individual " + std::to_string(i + 1) + " is not one of the " +
                                std::to_string(samples_) + " samples of '" + path + "'");
      }
    }
  }

  std::int64_t samples() const { return samples_; }
  // Every sample of the file, in its order.
  bool whole() const { return chosen_.empty(); }
  std::ptrdiff_t size() const {
    return static_cast<std::ptrdiff_t>(chosen_.empty() ? samples_
                                                       : static_cast<std::int64_t>(chosen_.size()));
  }

  // decode(values) writes every sample's value; row gets the chosen ones.
  template <class Decode>
  void fill(double* row, Decode&& decode) const {
    if (chosen_.empty()) {
      decode(row);
      return;
    }
    thread_local std::vector<double> all;
    all.resize(static_cast<std::size_t>(samples_));
    decode(all.data());
    for (std::size_t j = 0; j < chosen_.size(); ++j) row[j] = all[chosen_[j]];
  }

 private:
  std::vector<std::int64_t> chosen_;
  std::int64_t samples_;
};

}  // namespace quorvex
