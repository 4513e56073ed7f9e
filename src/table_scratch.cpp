// A few dozen buffers at most are kept (a row buffer and a correlation table
// for each chromosome built at once), and a request takes the smallest kept one
// that is large enough; a new buffer gets an eighth more than asked, so that
// chromosomes of slightly different lengths share it.
#include "table_scratch.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace quorvex {

namespace {

constexpr std::size_t kKeep = 32;

struct Held {
  std::unique_ptr<double[]> data;
  std::size_t size;
};

struct Pool {
  std::mutex mutex;
  std::vector<Held> held;
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: buffers may return at exit
  return *p;
}

}  // namespace

Scratch::Scratch(std::size_t n) {
  Pool& p = pool();
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    std::size_t best = p.held.size();
    for (std::size_t k = 0; k < p.held.size(); ++k) {
      if (p.held[k].size >= n && (best == p.held.size() || p.held[k].size < p.held[best].size)) {
        best = k;
      }
    }
    if (best < p.held.size()) {
      data_ = std::move(p.held[best].data);
      size_ = p.held[best].size;
      p.held.erase(p.held.begin() + static_cast<std::ptrdiff_t>(best));
      return;
    }
  }
  const std::size_t room = std::max<std::size_t>(1, n + n / 8);
  data_.reset(new double[room]);
  size_ = room;
}

Scratch::Scratch(Scratch&& other) noexcept
    : data_(std::move(other.data_)), size_(other.size_) {
  other.size_ = 0;
}

Scratch& Scratch::operator=(Scratch&& other) noexcept {
  if (this != &other) {
    Scratch old(std::move(*this));
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

Scratch::~Scratch() {
  if (!data_) return;
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  p.held.push_back(Held{std::move(data_), size_});
  if (p.held.size() > kKeep) {
    auto smallest = std::min_element(p.held.begin(), p.held.end(),
                                     [](const Held& a, const Held& b) { return a.size < b.size; });
    p.held.erase(smallest);
  }
}

void release_scratch() {
  std::vector<Held> gone;
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  gone.swap(p.held);
}

std::size_t kept_scratch() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  std::size_t n = 0;
  for (const Held& h : p.held) n += h.size;
  return n;
}

}  // namespace quorvex
