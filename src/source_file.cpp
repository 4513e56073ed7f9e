// Positioned reads through short reads and interrupted calls. The size is
// taken once at opening: a read past it is reported as a truncated file
// before any system call, and a file that shrinks while open is reported as
// changed, so a reader never decodes bytes that are not there.
#include "source_file.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace quorvex {

namespace {

// Reads errno, so it has to run straight after the call that failed; any later system call, a
// close included, may replace the value.
std::string system_reason() { return std::strerror(errno); }

#ifdef _WIN32
int open_for_reading(const std::string& path) {
  // _O_NOINHERIT does here what O_CLOEXEC does in the POSIX branch: a child process does not
  // inherit the descriptor.
  return ::_open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

bool examine(int fd, bool& regular, std::int64_t& size) {
  struct _stat64 st;
  if (::_fstat64(fd, &st) != 0) return false;
  regular = (st.st_mode & _S_IFMT) == _S_IFREG;
  size = static_cast<std::int64_t>(st.st_size);
  return true;
}

void close_file(int fd) { ::_close(fd); }

// Bytes read at offset, 0 at the end of the file, -1 with a reason.
std::int64_t read_some(int fd, std::uint8_t* out, std::int64_t bytes, std::int64_t offset,
                       std::string& reason) {
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) {
    reason = "it has no file handle";
    return -1;
  }
  OVERLAPPED at;
  std::memset(&at, 0, sizeof at);
  // The 64-bit offset goes in as two 32-bit halves: byte 5368709120 (0x140000000) becomes
  // OffsetHigh 1 and Offset 0x40000000.
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  // ReadFile takes a 32-bit count, so one call asks for at most 1 GiB and the loop in read_at
  // fetches the rest; a 3 GiB range takes at least three calls.
  const DWORD ask = static_cast<DWORD>(std::min<std::int64_t>(bytes, std::int64_t(1) << 30));
  DWORD got = 0;
  if (!::ReadFile(handle, out, ask, &got, &at)) {
    const DWORD code = ::GetLastError();
    // A positioned read that starts at the end of the file fails with this code instead of
    // returning zero bytes; mapping it to 0 gives read_at the same signal that pread gives.
    if (code == ERROR_HANDLE_EOF) return 0;
    reason = "Windows error " + std::to_string(code);
    return -1;
  }
  return static_cast<std::int64_t>(got);
}
#else
int open_for_reading(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

bool examine(int fd, bool& regular, std::int64_t& size) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  regular = S_ISREG(st.st_mode);
  size = static_cast<std::int64_t>(st.st_size);
  return true;
}

void close_file(int fd) { ::close(fd); }

std::int64_t read_some(int fd, std::uint8_t* out, std::int64_t bytes, std::int64_t offset,
                       std::string& reason) {
  for (;;) {
    const ssize_t got = ::pread(fd, out, static_cast<std::size_t>(bytes), offset);
    if (got >= 0) return static_cast<std::int64_t>(got);
    // An interrupted call has transferred nothing, so repeating it with the same buffer and offset
    // is correct.
    if (errno != EINTR) {
      reason = system_reason();
      return -1;
    }
  }
}
#endif

}  // namespace

InputFile::InputFile(std::string path, std::string kind, Raise raise)
    : path_(std::move(path)), kind_(std::move(kind)), raise_(raise) {
  fd_ = open_for_reading(path_);
  if (fd_ < 0) fail("could not be opened: " + system_reason());
  bool regular = false;
  if (!examine(fd_, regular, size_)) {
    // The reason is taken before close_file, which may change errno. A constructor that throws
    // never runs its destructor, so the descriptor must be closed here or it would leak.
    const std::string reason = system_reason();
    close_file(fd_);
    fd_ = -1;
    fail("could not be examined: " + reason);
  }
  if (!regular) {
    close_file(fd_);
    fd_ = -1;
    fail("is not a regular file");
  }
}

InputFile::~InputFile() {
  if (fd_ >= 0) close_file(fd_);
}

void InputFile::fail(const std::string& what) const {
  const std::string message = "the " + kind_ + " '" + path_ + "' " + what;
  // A raise_ that throws ends the call here; with none given, or one that returns, file_error
  // follows, so the function keeps its noreturn promise.
  if (raise_) raise_(message);
  throw file_error(message);
}

void InputFile::read_at(std::int64_t offset, std::int64_t bytes, void* out) const {
  // Subtracting from size_ avoids the overflow that offset + bytes could have in this test. In a
  // file of 100 bytes, 10 bytes at offset 90 pass and at 91 fail; zero bytes at offset 100 pass
  // and read nothing.
  if (offset < 0 || bytes < 0 || offset > size_ - bytes) {
    fail("is truncated: it ends at byte " + std::to_string(size_) + ", before the data at byte " +
         std::to_string(offset + bytes));
  }
  std::uint8_t* at = static_cast<std::uint8_t*>(out);
  while (bytes > 0) {
    std::string reason;
    const std::int64_t got = read_some(fd_, at, bytes, offset, reason);
    if (got < 0) fail("could not be read: " + reason);
    // The range was inside the size taken at opening, so meeting the end here means the file has
    // shrunk; without this exit the loop would never finish.
    if (got == 0) fail("ended early: it was changed while being read");
    at += got;
    bytes -= got;
    offset += got;
  }
}

}  // namespace quorvex
