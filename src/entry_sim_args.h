// The checks of the simulations' key and counters, shared by the simulation
// entry and its probes, so both refuse the same words the same way.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "frame.h"

namespace quorvex {

inline void read_key(NumericVector& key, std::uint32_t out[2]) {
  if (key.size() != 2) throw std::invalid_argument("key must hold two numbers");
  for (int i = 0; i < 2; ++i) {
    const double k = key.at(i);
    if (!(k >= 0 && k < 4294967296.0) || k != std::floor(k)) {
      throw std::invalid_argument("key must hold whole numbers in [0, 2^32)");
    }
    out[i] = static_cast<std::uint32_t>(k);
  }
}

inline std::int64_t whole(double v, const char* what) {
  if (!(v >= 0 && v <= 9007199254740992.0) || v != std::floor(v)) {
    throw std::invalid_argument(std::string(what) + " must be a whole number >= 0");
  }
  return static_cast<std::int64_t>(v);
}

}  // namespace quorvex
