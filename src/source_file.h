// A read-only file read at explicit 64-bit offsets, shared by the genotype
// readers. Every read names its own position (pread, or ReadFile with an
// OVERLAPPED offset on Windows), so any number of threads may read one open
// file at once without a shared file pointer. No R in here.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace quorvex {

// A genotype file that cannot be opened or read, or whose bytes are not what
// its format says. The message always names the file.
class file_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class InputFile {
 public:
  // raise turns a complete message into the exception the format's callers
  // expect; kind names the file in messages ("BGEN file").
  using Raise = void (*)(const std::string& message);
  InputFile(std::string path, std::string kind, Raise raise = nullptr);
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  const std::string& path() const { return path_; }
  std::int64_t size() const { return size_; }
  // Exactly `bytes` at `offset`; a range past the end is a truncated file.
  void read_at(std::int64_t offset, std::int64_t bytes, void* out) const;
  // Throws "the <kind> '<path>' <what>".
  [[noreturn]] void fail(const std::string& what) const;

 private:
  std::string path_;
  std::string kind_;
  Raise raise_;
  std::int64_t size_ = 0;
  int fd_ = -1;
};

}  // namespace quorvex
