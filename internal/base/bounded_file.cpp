/*
 * Reads a whole regular file into a string under a byte limit. It opens the file without blocking
 * and checks the opened descriptor before reading. The buffer then grows in steps until end of
 * file, or until one byte past the limit shows the file is too large.
 */
#include "internal/base/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

namespace pylar::base {
namespace {

std::string SizeText(std::size_t n) {
  // Picks the largest unit that divides the limit exactly; zero is excluded so it prints as "0
  // bytes". Example: 1024 gives "1 KiB", 1000 gives "1000 bytes".
  if (n != 0 && n % (1 << 20) == 0) return fmt::format("{} MiB", n >> 20);
  if (n != 0 && n % (1 << 10) == 0) return fmt::format("{} KiB", n >> 10);
  return fmt::format("{} bytes", n);
}

}  // namespace

Result<std::string> ReadBoundedFile(const std::string& path, const BoundedReadOptions& options) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (!options.follow_links) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return Fail(PathErrorFromErrno("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  // fstat works on the descriptor rather than the path, so the checks apply to the very file that
  // was opened.
  if (::fstat(fd, &st) != 0) return Fail(PathErrorFromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error::New("not a regular file"));
  const Error too_large = Error::New("larger than " + SizeText(options.max_bytes));
  if (static_cast<std::uint64_t>(st.st_size) > options.max_bytes) return Fail(too_large);

  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  for (;;) {
    // One byte of room beyond the limit shows a file that grew past it.
    if (out.size() < options.max_bytes + 1 && have == out.size()) {
      // Example: a file that reports 0 bytes starts with an empty buffer, which grows to 4096, or
      // to max_bytes + 1 when that is smaller.
      out.resize(std::min(options.max_bytes + 1, std::max<std::size_t>(out.size() * 2, 4096)));
    }
    const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathErrorFromErrno("read", path, errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    if (have > options.max_bytes) return Fail(too_large);
  }
  out.resize(have);
  return out;
}

}  // namespace pylar::base
